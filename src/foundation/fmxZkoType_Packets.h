// The suite's own streaming wire format: markers, the header and session
// packs, the media packet header with its media info, compression blocks,
// whole-stream compression, the HTTP tunnel head and proxy request, the
// in-process file chunk header and CRC-32. Stateless routines, callable from
// any thread; callers own the buffers and streams they pass.
//
// Everything read here comes from a peer: every length is checked against
// the bytes really present before it is used, and inflation never produces
// more than the caller's bound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/fmxZkoType.h"  // TKoInfo, TKoHeaderPack, TKoSessionKey, TKoSocket
#include "rtl/Guid.h"
#include "rtl/Streams.h"
#include "rtl/System.h"

namespace kelvora {

// ---- markers (ASCII, no terminator on the wire) ----

inline constexpr std::string_view HEADER_MARKER_TCP = "hmHT";
inline constexpr std::string_view HEADER_MARKER_UDP = "hmHU";
inline constexpr std::string_view MARKER = "mdBD";
inline constexpr std::string_view MARKER_COMPRESSION_BEGIN = "mcBD";
inline constexpr std::string_view MARKER_COMPRESSION_END = "mcED";
inline constexpr std::string_view MARKER_NULL = "CON_NULL";
inline constexpr std::string_view MARKER_SESSION_NODATA = "hmSN";
inline constexpr std::string_view MARKER_SESSION_BEGIN = "hmSB";
inline constexpr std::string_view MARKER_SESSION_END = "hmSE";
// Where the Size bytes at Mem, from Pos on, begin after the keep-alives
// (MARKER_NULL) a peer sends between packets.
Int64 KoxSkipKeepAlives(const uint8_t* Mem, Int64 Pos, Int64 Size);
// Entries of a send queue; in memory only, never on the wire.
inline constexpr std::string_view MARKER_SESSION_DATA = "hmSD";
inline constexpr std::string_view Zko_BEGINIMG = "DMIB";
inline constexpr std::string_view Zko_ENDIMG = "DMIE";
inline constexpr std::string_view SOI_JPEG = "JGB";
inline constexpr std::string_view EOI_JPEG = "JGE";
inline constexpr std::string_view SOI_HWL = "HWB";
inline constexpr std::string_view EOI_HWL = "HWE";
inline constexpr std::string_view SOI_BMP = "BMB";
inline constexpr std::string_view EOI_BMP = "BME";
inline constexpr std::string_view SOI_PNG = "PNB";
inline constexpr std::string_view EOI_PNG = "PNE";
inline constexpr std::string_view SOI_AUDIO = "AUB";
inline constexpr std::string_view EOI_AUDIO = "AUE";

// ---- the data-type word ----
// The low five bits name the kind (exactly one is set in a packet), the high
// bits are flags.

inline constexpr Word KO_DATA_VIDEO = 0x0001;
inline constexpr Word KO_DATA_AUDIO = 0x0002;
inline constexpr Word KO_DATA_USER = 0x0004;
inline constexpr Word KO_DATA_CMD = 0x0008;
inline constexpr Word KO_DATA_FILE = 0x0010;
inline constexpr Word KO_DATA_KIND_MASK = 0x001F;
inline constexpr Word KO_FLAG_GUID_FROM = 0x0100;
inline constexpr Word KO_FLAG_GUID_TO = 0x0200;
inline constexpr Word KO_FLAG_GUID_GROUP = 0x0400;
// The whole data stream is one zlib stream (never on datagrams).
inline constexpr Word KO_FLAG_COMPRESSED_FULLY = 0x0800;
// The data is carried in compression blocks.
inline constexpr Word KO_FLAG_COMPRESSED_PARTS = 0x1000;

// ---- fixed sizes ----

// "mdBD", data-type word, media index, part index, data length.
inline constexpr Integer KO_MEDIA_HEADER_BASE = 18;
inline constexpr Integer KO_VIDEO_INFO_SIZE = 1;
inline constexpr Integer KO_AUDIO_INFO_SIZE = 6;
// n, GUID, offset, total size; the name's n bytes come on top.
inline constexpr Integer KO_FILE_INFO_BASE = 33;
// The name of a file travels as at most 255 bytes of UTF-16 (127 units).
inline constexpr Integer KO_MAX_FILE_NAME_BYTES = 255;
// Marker, signed 16-bit length, marker: a block is 10 bytes longer than its content.
inline constexpr Integer KO_BLOCK_OVERHEAD = 10;
inline constexpr Integer KO_BLOCK_MAX_CONTENT = 32767;
// Smallest output room for inflating one block.
inline constexpr Integer KO_BLOCK_MIN_INFLATE = 35648;
// The largest packet data either side accepts: whole-stream compression and
// reassembly stop here, so a peer cannot make a receiver buffer without end.
inline constexpr Int64 KO_MAX_PACKET_SIZE = 16 * 1024 * 1024;

#pragma pack(push, 1)
// Frames every pull-mode reply ("hmSN", "hmSB", "hmSE"). Byte-exact, 16 bytes.
struct TKoSessionPack {
  char MARKER[4];
  TKoSessionKey SessionKey;
  // For "hmSB"/"hmSE": 60 plus the LenPack of the header pack after "hmSB";
  // 0 for "hmSN".
  Int64 DataLen;
};
#pragma pack(pop)
static_assert(sizeof(TKoSessionPack) == 16, "TKoSessionPack is 16 bytes on the wire");
static_assert(offsetof(TKoSessionPack, SessionKey) == 4 && offsetof(TKoSessionPack, DataLen) == 8,
              "TKoSessionPack field offsets are fixed by the wire format");

// Fills a session pack; Marker is one of the 4-byte session markers.
TKoSessionPack MakeSessionPack(std::string_view Marker, TKoSessionKey Key, Int64 DataLen);
// True when the pack carries exactly that 4-byte marker.
bool HasMarker(const TKoSessionPack& Pack, std::string_view Marker);

// ---- search (a marker is any non-empty byte string, normally 4 bytes) ----

// Scans the stream's memory from Start; a match counts only when at least
// one byte follows it. Found: position just after the marker, true.
// Otherwise false and the position is unchanged.
bool SearchMarkerFast(Int64 Start, TCustomMemoryStream* Stream, std::string_view Marker);
// The offset of the first match at or after Start, -1 when none. The
// position is left after the last bytes compared (after the match when found).
Int64 SearchMarkerSingle(Int64 Start, TStream* Stream, std::string_view Marker);
// The first "hmHT" (Protocol := kopTCP) or "hmHU" (kopUDP) at or after
// Start; -1 and Protocol unchanged when none.
Int64 SearchMarkerProtocol(Int64 Start, TStream* Stream, TKoProtocol& Protocol);
// Bounds one media packet: with Search, Begin moves to the first "mdBD" at
// or after it (false when none); End is the next "mdBD" after Begin + 4, or
// the stream's size.
bool GetMarkerOffs(TStream* Stream, Int64& Begin, Int64& End, bool Search);

// ---- header pack ----

// "hmHU" for kopUDP, "hmHT" otherwise; nothing else changes.
void SetBeginMarker(TKoHeaderPack& Pack, TKoProtocol Protocol);
// 1 for "hmHT", 2 for "hmHU", 0 otherwise.
Integer CheckBeginMarker(const TKoHeaderPack& Pack);

// ---- writers ----
// Each writes into Buffer (of BufferSize bytes) at Offset and returns the
// offset after what it wrote, or -1, writing nothing, when it does not fit
// or cannot be represented (a file name of more than 255 UTF-16 bytes).

// The media packet header. Without UseGUIDs no GUID is written whatever
// their values; with it, each non-null GUID is written and flagged. For
// kopUDP the data length becomes min(BufferSize, L + 8 + DataLen), L the
// offset after the part index.
[[nodiscard]] Integer FillHeader(uint8_t* Buffer, Cardinal BufferSize, Word DataType,
                                 TKoCompressionType Compression, Word IndexPart, Int64 DataLen,
                                 const TGUID& GUIDFrom, const TGUID& GUIDTo, const TGUID& GUIDGroup,
                                 const TKoInfo& Info, Int64 Offset, bool UseGUIDs, TKoProtocol Protocol);
[[nodiscard]] Int64 FillVideoToBuffer(uint8_t* Buffer, Int64 BufferSize, const TKoVideoInfo& Info,
                                      Int64 Offset);
[[nodiscard]] Int64 FillAudioToBuffer(uint8_t* Buffer, Int64 BufferSize, const TKoAudioInfo& Info,
                                      Int64 Offset);
// Writes only the name part of FileName (after the last '/').
[[nodiscard]] Int64 FillFileToBuffer(uint8_t* Buffer, Int64 BufferSize, const TKoFileInfo& Info,
                                     Int64 Offset);

// Puts the in-process file chunk header (n, name, GUID, offset, total size,
// chunk length = the stream's size before the call) in front of the
// stream's content and sets the position to 0. False, stream unchanged,
// when the name does not fit its 8-bit length.
[[nodiscard]] bool WriteFileHeader(TMemoryStream* Stream, const TKoFileInfo& Info);

// The HTTP tunnel head: request line, the fixed header lines, Content-Length
// of Body, the empty line, then Body.
std::string CreateHeader(const std::string& Target, const std::string& Host, const std::string& Body,
                         const std::string& Method);
// The proxy tunnel request: "CONNECT host[:port] HTTP/1.1", a Host line and
// the empty line. The port is left out when it is 0.
std::string CreateProxyConnectRequest(const std::string& Host, Word Port);

// ---- lengths ----

// The UTF-16 byte count of the name part FillFileToBuffer writes (not cut).
Integer GetFileNameWireBytes(const std::string& FileName);
Integer GetLengthVideoHeader(const TKoInfo& Info);
Integer GetLengthAudioHeader(const TKoInfo& Info);
// 33 + the name's UTF-16 bytes.
Integer GetLengthFileHeader(const TKoInfo& Info);
// Picks the (To, Group) pair of the data type (4 user data, 8 commands,
// 16 files, anything else video and audio), sets the presence bits in
// DataType as FillHeader does and returns 16 per present GUID.
Byte GetGUIDs(Word& DataType, bool UseGUIDs, const TGUID& GUIDFrom, const TGUID& GUIDToVA,
              const TGUID& GUIDGroupVA, const TGUID& GUIDToUser, const TGUID& GUIDGroupUser,
              const TGUID& GUIDToFile, const TGUID& GUIDGroupFile, const TGUID& GUIDToCmd,
              const TGUID& GUIDGroupCmd, TGUID& GUIDTo, TGUID& GUIDGroup);
// The length of the media header FillHeader writes for these values.
Integer GetLengthHeader(Word DataType, const TKoInfo& Info, bool UseGUIDs, const TGUID& GUIDFrom,
                        const TGUID& GUIDToVA, const TGUID& GUIDGroupVA, const TGUID& GUIDToUser,
                        const TGUID& GUIDGroupUser, const TGUID& GUIDToFile, const TGUID& GUIDGroupFile,
                        const TGUID& GUIDToCmd, const TGUID& GUIDGroupCmd);

// ---- readers ----
// The stream's position is at the first media-info byte; Consumed is the
// caller's running count of header bytes. Short input: false, nothing
// consumed, position unchanged (the caller waits for more bytes).

[[nodiscard]] bool LoadVideoInfo(TKoInfo& Info, TStream* Stream, Cardinal& Consumed);
[[nodiscard]] bool LoadAudioInfo(TKoInfo& Info, TStream* Stream, Cardinal& Consumed);
// The name (n bytes, n div 2 UTF-16 units) is stored as UTF-8.
[[nodiscard]] bool LoadFileInfo(TKoFileInfo& Info, TStream* Stream, Cardinal& Consumed);
// Same media format: video by encoding, audio by the whole audio info, file
// by name and GUID; other types are always equal.
bool CompareInfo(Word DataType, const TKoInfo& A, const TKoInfo& B);

// ---- compression ----

// Inflates one compression block: Length bytes at Source's position, into
// room for max(35648, 4 x Length) bytes; a non-empty result is written to
// Dest at its position. Source's position does not move. False when the
// data is damaged, does not fit, or Length exceeds what Source holds.
[[nodiscard]] bool UnPackStreamEx(TCustomMemoryStream* Source, TStream* Dest, Int64 Length);
// Inflates the Length bytes at position + Offset in place: they are replaced
// by the inflated bytes, the position moves past them and InflatedLength
// tells how many. MaxInflated bounds the result (the data type's buffer
// maximum): a bigger result fails. On failure the stream is unchanged and
// InflatedLength is 0.
[[nodiscard]] bool UnPackStream(TMemoryStream* Stream, Int64 Offset, Int64 Length, Integer& InflatedLength,
                                Int64 MaxInflated);
// Replaces the whole content by its zlib compression (best level) and sets
// the position to 0. False, stream unchanged, when zlib fails.
[[nodiscard]] bool PackStream(TMemoryStream* Stream);

// Writes one compression block of Count bytes (at most 32767) at Offset:
// zlib at the best level when that is smaller, else the raw bytes (negative
// length). Returns the offset after the block, -1 when Count is out of
// range or the block does not fit the buffer (it needs Count + 10 bytes).
[[nodiscard]] Int64 WriteCompressionBlock(uint8_t* Buffer, Int64 BufferSize, Int64 Offset,
                                          const uint8_t* Data, Integer Count, bool Compress = true);

enum class TKoBlockResult : uint8_t {
  kobrDone,      // one block read; its content appended to Dest
  kobrNeedMore,  // the block is not complete yet
  kobrDamaged    // not a block, bad length or content that does not inflate
};
// Reads one compression block starting at Offset of Source's memory (a run
// of "CON_NULL" keep-alives before it is skipped) and appends its content
// to Dest at its position; Next receives the offset after the block.
[[nodiscard]] TKoBlockResult ReadCompressionBlock(TCustomMemoryStream* Source, Int64 Offset, TStream* Dest,
                                                  Int64& Next);
// The head of the compression block starting at Offset of the Size bytes at
// Mem (keep-alives before it skipped, as ReadCompressionBlock): its whole
// length on the wire (overhead included), its content when it is stored (-1:
// compressed, known only once inflated) and how much of it has arrived.
// False (Wire 0) while its length has not arrived, or when it is no block.
struct TKoBlockHead {
  Int64 Wire = 0;
  Int64 Stored = -1;
  Int64 Arrived = 0;
};
bool KoxBlockHead(const uint8_t* Mem, Int64 Size, Int64 Offset, TKoBlockHead& Out);

// ---- CRC-32 (IEEE 802.3, as zlib) ----

extern const std::array<Cardinal, 256> Crc32Table;
Cardinal Crc32(const void* Buffer, Cardinal Length);

}  // namespace kelvora
