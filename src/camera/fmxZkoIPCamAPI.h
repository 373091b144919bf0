// The IP camera control layer's dispatcher: picks the protocol of a camera
// from what discovery found (detected brands, Foscam generation) and forwards
// each request for stream, move and property URLs, configuration reads and
// writes, method calls and capability sets to that protocol's operations.
//
// Stateless apart from the registry of protocol tables, which the protocol
// modules fill once at start-up. Called on the main thread and on the
// camera's worker threads; the camera is read only through its guarded
// getters (IKoIPCamValues).
#pragma once

#include <string>

#include "camera/fmxZkoIPCamList.h"
#include "foundation/fmxZkoType.h"

namespace kelvora {

enum TKoIPCamAPIType : uint8_t {
  kocatFoscam_ver1,
  kocatFoscam_ver1_2,
  kocatPanasonic,
  kocatDLink,
  kocatAxis,
  kocatTrendnet
};

enum TKoCollectionItemOperation : uint8_t { kocioAdd, kocioDelete, kocioModify };

// Reads one configuration group from the camera and stores it; True when the
// camera answered. Aborted tells whether the read was abandoned.
using TKoCamAPIGetFunction = bool (*)(IKoIPCamValues* Camera, bool& Aborted);
// Request number URLIndex (0, 1, ...) that writes one configuration group;
// empty beyond the last.
using TKoCamAPIURLFunction = std::string (*)(IKoIPCamValues* Camera, Integer URLIndex);
// Parses one reply into the camera.
using TKoCamAPIParseProcedure = void (*)(IKoIPCamValues* Camera, const std::string& Reply);

// The operations of one protocol. A protocol module fills the members it
// offers; an empty member gives the empty result.
struct TKoIPCamProtocol {
  TKoCamProperties (*GetAvailableProperties)(TKoCamPropertyGroup Group) = nullptr;
  TKoCamMethods (*GetAvailableMethods)(TKoCamPropertyGroup Group) = nullptr;
  TKoCamAPIGetFunction (*GetGetFunc)(TKoCamPropertyGroup Group) = nullptr;
  TKoCamAPIURLFunction (*GetSetURLFunc)(TKoCamPropertyGroup Group) = nullptr;
  bool (*CallMethod)(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                     std::string& Res) = nullptr;
  std::string (*SetPropURL)(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value) = nullptr;
  std::string (*GetMJpegURL)(IKoIPCamValues* Camera) = nullptr;
  std::string (*GetH264URL)(IKoIPCamValues* Camera) = nullptr;
  bool (*GetColorControlPropertyRange)(IKoIPCamValues* Camera, TKoColorControlProperty Prop, Integer& Min,
                                       Integer& Max, Integer& Default, Integer& Step) = nullptr;
  std::string (*GetMoveURL)(IKoIPCamValues* Camera, TKoCamMovementEx Direction) = nullptr;
  void (*GetMoveURLs)(IKoIPCamValues* Camera, TKoCamMovementEx Direction, std::string& URL1,
                      std::string& URL2) = nullptr;
  std::string (*GetStopURL)(IKoIPCamValues* Camera, TKoCamMovementEx Direction) = nullptr;
  bool (*UpdateUsers)(IKoIPCamValues* Camera, Integer DeleteIndex) = nullptr;
  bool (*AddUser)(IKoIPCamValues* Camera, Integer Index) = nullptr;
  bool (*DeleteUser)(IKoIPCamValues* Camera, Integer Index) = nullptr;
  bool (*ModifyUser)(IKoIPCamValues* Camera, Integer Index) = nullptr;
};

// Registers the operations of a protocol (a table that lives as long as the
// program, or nil to remove it). kocatTrendnet has no table: the dispatcher
// builds its one URL itself. Any thread.
void KoRegisterIPCamProtocol(TKoIPCamAPIType APIType, const TKoIPCamProtocol* Protocol);
const TKoIPCamProtocol* KoIPCamProtocol(TKoIPCamAPIType APIType);

class TKoIPCameraAPI {
public:
  TKoIPCameraAPI() = delete;

  // The protocol that drives Camera: Foscam by generation, then Panasonic,
  // D-Link, Axis, Trendnet; False without a camera, for other device types
  // and while commands are locked.
  static bool GetAPIType(const IKoIPCamValues* Camera, TKoIPCamAPIType& APIType);

  static TKoCamProperties GetAvailableProperties(IKoIPCamValues* Camera, TKoCamPropertyGroup Group);
  static TKoCamMethods GetAvailableMethods(IKoIPCamValues* Camera, TKoCamPropertyGroup Group);
  static TKoCamProperties GetAccessibleProperties(IKoIPCamValues* Camera, TKoCamPropertyGroup Group);
  static TKoCamMethods GetAccessibleMethods(IKoIPCamValues* Camera, TKoCamPropertyGroup Group);
  static TKoCamAPIGetFunction GetGetFunc(IKoIPCamValues* Camera, TKoCamPropertyGroup Group);
  static TKoCamAPIURLFunction GetSetURLFunc(IKoIPCamValues* Camera, TKoCamPropertyGroup Group);
  static bool GetFromCamera(IKoIPCamValues* Camera, TKoCamPropertyGroup Group);
  static std::string SetToCameraURL(IKoIPCamValues* Camera, TKoCamPropertyGroup Group, Integer URLIndex);
  static bool CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                         std::string& Res);
  static std::string SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop, const std::string& Value);
  static std::string GetMJpegURL(IKoIPCamValues* Camera);
  static std::string GetH264URL(IKoIPCamValues* Camera);
  static bool GetColorControlPropertyRange(IKoIPCamValues* Camera, TKoColorControlProperty Prop, Integer& Min,
                                           Integer& Max, Integer& Default, Integer& Step);
  static void GetMoveURLs(IKoIPCamValues* Camera, TKoCamMovementEx Direction, std::string& URL1,
                          std::string& URL2);
  static std::string GetStopURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction);
  static bool NeedsMoveTimer(IKoIPCamValues* Camera, TKoCamMovementEx Direction);
  static bool ChangeUsers(IKoIPCamValues* Camera, TKoCollectionItemOperation Operation, Integer Index);
};

// "user:password@" with both percent-encoded, empty without a user name.
std::string GetRTSPUserPart(const IKoIPCamValues& Camera);
// ":" and RTSPPort, empty when RTSPPort is 0.
std::string GetRTSPPortPart(const IKoIPCamValues& Camera);

}  // namespace kelvora
