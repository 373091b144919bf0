/*
 * Builds and parses a binary streaming format: writers place headers and compression blocks into
 * caller buffers, readers take them back out of streams, and marker searches find where a packet
 * starts. The writers compute the full size and test it with Fits before storing a byte. Length
 * helpers and writers share the same name conversion and flag rules, so a computed length matches
 * what is written. Inflation goes through InflateBounded, which caps its output. Nothing is kept
 * between calls except a constant CRC table. Marker searches move the stream's position as a side
 * effect, so callers must set it again before reading elsewhere.
 */
#include "foundation/fmxZkoType_Packets.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/fmxZkoType.h"

namespace kelvora {

// Skips whole keep-alives and leaves a partly arrived one in place. With two 8-byte markers
// followed by 4 other bytes, Pos 0 and Size 20 give 16. Pos must not be negative, and a Pos at or
// past Size comes back unchanged.
Int64 KoxSkipKeepAlives(const uint8_t* Mem, Int64 Pos, Int64 Size) {
  const Int64 n = static_cast<Int64>(MARKER_NULL.size());
  while (Pos + n <= Size && std::memcmp(Mem + Pos, MARKER_NULL.data(), static_cast<size_t>(n)) == 0) Pos += n;
  return Pos;
}

namespace {

// Little-endian stores and loads (the host is little-endian, see TGUID).
template <class T>
void Put(uint8_t* P, T Value) {
  // Copied bytewise because wire fields follow variable-length names and 1-byte values, so P may
  // be unaligned for T.
  std::memcpy(P, &Value, sizeof Value);
}
template <class T>
T Get(const uint8_t* P) {
  T v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

// The size test comes first so that memcmp cannot read past a shorter marker. Field needs no
// terminator but must have 4 readable bytes.
bool MarkerIs(const char* Field, std::string_view Marker) {
  return Marker.size() == 4 && std::memcmp(Field, Marker.data(), 4) == 0;
}

// The name part of a path: after the last '/'.
std::string NamePart(const std::string& Path) {
  // Only '/' separates. A path without one is returned whole, and a path ending in one gives an
  // empty name.
  const size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Tests the kind bits in the same order as FillHeader, so both settle on the same info block; flag
// bits play no part. User data and commands carry no media info and give 0.
Integer MediaInfoLength(Word DataType, const TKoInfo& Info) {
  if (DataType & KO_DATA_VIDEO) return KO_VIDEO_INFO_SIZE;
  if (DataType & KO_DATA_AUDIO) return KO_AUDIO_INFO_SIZE;
  if (DataType & KO_DATA_FILE) return GetLengthFileHeader(Info);
  return 0;
}

// Inflates a complete zlib stream of Len bytes into Out, producing at most
// Cap bytes; false on damaged, incomplete or oversized data. Out grows as the
// data does, so a small stream never costs Cap bytes of memory.
bool InflateBounded(const uint8_t* Src, size_t Len, size_t Cap, std::vector<uint8_t>& Out) {
  Out.clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  // The cast only satisfies zlib's non-const pointer; inflate reads the input and does not change
  // it.
  zs.next_in = const_cast<Bytef*>(Src);
  // zlib counts input in a uInt, so a longer input is handed over in pieces; fed counts the bytes
  // given so far.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(Len, UINT_MAX));
  size_t fed = zs.avail_in;
  int rc = Z_OK;
  try {
    while (true) {
      if (zs.avail_in == 0 && fed < Len) {
        const size_t more = std::min<size_t>(Len - fed, UINT_MAX);
        zs.avail_in = static_cast<uInt>(more);
        fed += more;
      }
      if (Out.size() == Cap) {
        // Full: only a stream that ends exactly here is accepted.
        uint8_t probe;
        // All Cap bytes may be out while zlib still has the stream's end and checksum to read. One
        // spare byte lets inflate get there: if the byte stays unused and the stream ends, the
        // data fitted exactly; if it is filled, the result is too big.
        zs.next_out = &probe;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && zs.avail_out == 1) break;
        rc = Z_BUF_ERROR;
        break;
      }
      const size_t used = Out.size();
      // The first step is 64 KiB, then the size doubles (64, 128, 256 KiB and so on), clipped to
      // what is left of Cap.
      const size_t grow = std::min(Cap - used, std::max<size_t>(used, 64 * 1024));
      Out.resize(used + grow);
      zs.next_out = Out.data() + used;
      zs.avail_out = static_cast<uInt>(std::min<size_t>(grow, UINT_MAX));
      const uInt before = zs.avail_out;
      rc = inflate(&zs, Z_NO_FLUSH);
      // Cut back to the bytes really produced, so Out.size() is the true output count at the top
      // of the next round.
      Out.resize(used + (before - zs.avail_out));
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) break;  // damaged, or Z_BUF_ERROR: input ended early
      // Free output room means zlib was stopped by lack of input, not of space. With the output
      // full it may still hold pending bytes, so the loop goes round once more instead of failing.
      if (zs.avail_in == 0 && fed == Len && zs.avail_out != 0) {
        rc = Z_DATA_ERROR;  // all input used, stream not finished
        break;
      }
    }
  } catch (...) {
    // Growing Out can throw, and zlib's internal state must be released on that path too.
    inflateEnd(&zs);
    Out.clear();
    return false;
  }
  inflateEnd(&zs);
  // A failed inflate leaves Out empty, so no caller can pick up partial output.
  if (rc != Z_STREAM_END) {
    Out.clear();
    return false;
  }
  return true;
}

}  // namespace

// ---- session pack ----

TKoSessionPack MakeSessionPack(std::string_view Marker, TKoSessionKey Key, Int64 DataLen) {
  // Zeroed first, so a marker shorter than 4 bytes is padded with zeros; a longer one is cut to 4.
  TKoSessionPack pack{};
  std::memcpy(pack.MARKER, Marker.data(), std::min<size_t>(Marker.size(), 4));
  pack.SessionKey = Key;
  pack.DataLen = DataLen;
  return pack;
}

bool HasMarker(const TKoSessionPack& Pack, std::string_view Marker) { return MarkerIs(Pack.MARKER, Marker); }

// ---- search ----

bool SearchMarkerFast(Int64 Start, TCustomMemoryStream* Stream, std::string_view Marker) {
  if (!Stream || Marker.empty()) return false;
  const Int64 size = Stream->Size();
  const Int64 from = std::max<Int64>(Start, 0);
  const Int64 m = static_cast<Int64>(Marker.size());
  // A match needs at least one byte after it: search [from, size - 1).
  if (from + m >= size) return false;
  const auto* mem = static_cast<const uint8_t*>(Stream->Memory());
  // Leaving out the last byte enforces the rule that one byte must follow. With size 10 and a
  // 4-byte marker the last accepted start is 5, covering bytes 5 to 8 with byte 9 behind it.
  const void* hit = memmem(mem + from, static_cast<size_t>(size - 1 - from), Marker.data(), Marker.size());
  if (!hit) return false;
  Stream->SetPosition((static_cast<const uint8_t*>(hit) - mem) + m);
  return true;
}

Int64 SearchMarkerSingle(Int64 Start, TStream* Stream, std::string_view Marker) {
  if (!Stream || Marker.empty()) return -1;
  const Int64 size = Stream->Size();
  const Int64 m = static_cast<Int64>(Marker.size());
  const Int64 from = std::max<Int64>(Start, 0);
  // Compared by subtraction, so a very large Start cannot overflow. This exit leaves the position
  // alone, whereas a completed search without a match leaves it at the end. Unlike
  // SearchMarkerFast, a match may end exactly at the stream's end.
  if (size < m || from > size - m) return -1;
  // Read in chunks that overlap by the marker's length; the position ends
  // where a byte-by-byte comparison would have left it.
  constexpr Int64 kChunk = 64 * 1024;
  std::vector<uint8_t> buf(static_cast<size_t>(kChunk + m));
  for (Int64 base = from; base <= size - m; base += kChunk) {
    // The extra m - 1 bytes catch a marker that straddles two chunks. With m = 4 each read asks
    // for 65539 bytes while base advances by 65536, so every start offset falls in exactly one
    // window.
    const Int64 want = std::min<Int64>(kChunk + m - 1, size - base);
    Stream->SetPosition(base);
    const Int64 got = Stream->Read(buf.data(), want);
    if (got < m) break;
    const void* hit = memmem(buf.data(), static_cast<size_t>(got), Marker.data(), Marker.size());
    if (hit) {
      const Int64 at = base + (static_cast<const uint8_t*>(hit) - buf.data());
      Stream->SetPosition(at + m);
      return at;
    }
  }
  Stream->SetPosition(size);
  return -1;
}

Int64 SearchMarkerProtocol(Int64 Start, TStream* Stream, TKoProtocol& Protocol) {
  if (!Stream) return -1;
  // Both searches run from the same Start, and the nearer hit wins. Each moves the position, so it
  // is set again below for the chosen marker.
  const Int64 tcp = SearchMarkerSingle(Start, Stream, HEADER_MARKER_TCP);
  const Int64 udp = SearchMarkerSingle(Start, Stream, HEADER_MARKER_UDP);
  if (tcp < 0 && udp < 0) return -1;
  const bool isTcp = udp < 0 || (tcp >= 0 && tcp < udp);
  const Int64 at = isTcp ? tcp : udp;
  Protocol = isTcp ? kopTCP : kopUDP;
  Stream->SetPosition(at + 4);
  return at;
}

bool GetMarkerOffs(TStream* Stream, Int64& Begin, Int64& End, bool Search) {
  if (!Stream) return false;
  if (Search) {
    const Int64 at = SearchMarkerSingle(Begin, Stream, MARKER);
    if (at < 0) return false;
    Begin = at;
  }
  // Starts 4 bytes on so that the packet's own marker is not found as its end. With markers at 8
  // and 60 in a 100-byte stream, Begin 0 with Search gives 8 and 60; Begin 60 then gives End 100.
  // Without Search, Begin is taken as it is and not compared with the marker.
  const Int64 next = SearchMarkerSingle(Begin + 4, Stream, MARKER);
  End = next < 0 ? Stream->Size() : next;
  return true;
}

// ---- header pack ----

void SetBeginMarker(TKoHeaderPack& Pack, TKoProtocol Protocol) {
  std::memcpy(Pack.MARKER, (Protocol == kopUDP ? HEADER_MARKER_UDP : HEADER_MARKER_TCP).data(), 4);
}

// Gives 0 for unknown bytes, so a caller can tell a wrong header from either protocol.
Integer CheckBeginMarker(const TKoHeaderPack& Pack) {
  if (MarkerIs(Pack.MARKER, HEADER_MARKER_TCP)) return 1;
  if (MarkerIs(Pack.MARKER, HEADER_MARKER_UDP)) return 2;
  return 0;
}

// ---- writers ----

namespace {

// Offset is compared first, so BufferSize - Offset cannot go negative and Offset + Len is never
// formed, which might overflow. In 20 bytes, 5 bytes at offset 15 fit and 6 do not.
bool Fits(Int64 BufferSize, Int64 Offset, Int64 Len) {
  return Offset >= 0 && Len >= 0 && BufferSize >= 0 && Offset <= BufferSize && Len <= BufferSize - Offset;
}

}  // namespace

Int64 FillVideoToBuffer(uint8_t* Buffer, Int64 BufferSize, const TKoVideoInfo& Info, Int64 Offset) {
  if (!Buffer || !Fits(BufferSize, Offset, KO_VIDEO_INFO_SIZE)) return -1;
  Buffer[Offset] = static_cast<uint8_t>(Info.Encoding);
  return Offset + KO_VIDEO_INFO_SIZE;
}

Int64 FillAudioToBuffer(uint8_t* Buffer, Int64 BufferSize, const TKoAudioInfo& Info, Int64 Offset) {
  if (!Buffer || !Fits(BufferSize, Offset, KO_AUDIO_INFO_SIZE)) return -1;
  uint8_t* p = Buffer + Offset;
  Put<int32_t>(p, Info.SamplesPerSec);
  p[4] = static_cast<uint8_t>(Info.BitsPerSample);
  // Only the low 8 bits travel, so a channel count above 255 does not survive the trip through
  // LoadAudioInfo.
  p[5] = static_cast<uint8_t>(Info.Channels & 0xFF);
  return Offset + KO_AUDIO_INFO_SIZE;
}

Int64 FillFileToBuffer(uint8_t* Buffer, Int64 BufferSize, const TKoFileInfo& Info, Int64 Offset) {
  const std::u16string name = KoxUtf8ToUtf16(NamePart(Info.FileName));
  // Two bytes per UTF-16 unit, so n is even and 254 (127 units) is the largest that passes. At 128
  // units n would be 256, which an 8-bit field stores as 0.
  const size_t n = name.size() * 2;
  // The 8-bit length would cut a longer name (even to nothing): refuse it.
  if (n > static_cast<size_t>(KO_MAX_FILE_NAME_BYTES)) return -1;
  if (!Buffer || !Fits(BufferSize, Offset, KO_FILE_INFO_BASE + static_cast<Int64>(n))) return -1;
  uint8_t* p = Buffer + Offset;
  *p++ = static_cast<uint8_t>(n);
  for (char16_t c : name) {
    Put<uint16_t>(p, static_cast<uint16_t>(c));
    p += 2;
  }
  // The fixed 32 bytes after the name are the GUID at 0, the offset at 16 and the total size at
  // 24. LoadFileInfo reads the same layout and must change together with this.
  Info.FileGUID.ToBytes(p);
  Put<int64_t>(p + 16, Info.FileOffs);
  Put<int64_t>(p + 24, Info.TotalFileSize);
  return Offset + KO_FILE_INFO_BASE + static_cast<Int64>(n);
}

Integer FillHeader(uint8_t* Buffer, Cardinal BufferSize, Word DataType, TKoCompressionType Compression,
                   Word IndexPart, Int64 DataLen, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                   const TGUID& GUIDGroup, const TKoInfo& Info, Int64 Offset, bool UseGUIDs,
                   TKoProtocol Protocol) {
  if (!Buffer) return -1;
  Word type = DataType;
  if (Compression == kotcParts) type |= KO_FLAG_COMPRESSED_PARTS;
  if (Compression == kotcFully) type |= KO_FLAG_COMPRESSED_FULLY;
  if (UseGUIDs) {
    if (!IsNull(GUIDFrom)) type |= KO_FLAG_GUID_FROM;
    if (!IsNull(GUIDTo)) type |= KO_FLAG_GUID_TO;
    if (!IsNull(GUIDGroup)) type |= KO_FLAG_GUID_GROUP;
  }
  // Counted from the flag bits rather than from the GUID values, because the same bits decide
  // below which GUIDs are written. Size and content therefore cannot disagree.
  const Integer guids = 16 * (((type & KO_FLAG_GUID_FROM) ? 1 : 0) + ((type & KO_FLAG_GUID_TO) ? 1 : 0) +
                              ((type & KO_FLAG_GUID_GROUP) ? 1 : 0));
  Integer info = 0;
  if (type & KO_DATA_VIDEO)
    info = KO_VIDEO_INFO_SIZE;
  else if (type & KO_DATA_AUDIO)
    info = KO_AUDIO_INFO_SIZE;
  else if (type & KO_DATA_FILE) {
    // Measured on the same name part that FillFileToBuffer writes. For "a/bc.txt" that is 6 units
    // or 12 bytes, so info is 45 and the header without GUIDs takes 63 bytes.
    const Integer bytes = GetFileNameWireBytes(Info.FileInfo.FileName);
    if (bytes > KO_MAX_FILE_NAME_BYTES) return -1;
    info = KO_FILE_INFO_BASE + bytes;
  }
  const Int64 total = KO_MEDIA_HEADER_BASE + guids + info;
  // The one size check for the whole header, made before the first store so that a refusal leaves
  // Buffer untouched. It also covers the media info written at the end. The INT32_MAX test keeps
  // the returned end offset within Integer.
  if (!Fits(BufferSize, Offset, total) || Offset + total > INT32_MAX) return -1;

  uint8_t* p = Buffer + Offset;
  std::memcpy(p, MARKER.data(), 4);
  Put<uint16_t>(p + 4, type);
  p += 6;
  if (type & KO_FLAG_GUID_FROM) {
    GUIDFrom.ToBytes(p);
    p += 16;
  }
  if (type & KO_FLAG_GUID_TO) {
    GUIDTo.ToBytes(p);
    p += 16;
  }
  if (type & KO_FLAG_GUID_GROUP) {
    GUIDGroup.ToBytes(p);
    p += 16;
  }
  Put<uint16_t>(p, Info.MediaIndex);
  Put<uint16_t>(p + 2, IndexPart);
  p += 4;
  Int64 len = DataLen;
  if (Protocol == kopUDP) {
    // Counted from the start of Buffer, so it includes Offset. At Offset 0 without GUIDs l is 10:
    // a DataLen of 100 stores 118, and 5000 in a 1400-byte buffer stores 1400.
    const Int64 l = p - Buffer;
    // Saturating: a hostile or absurd DataLen must not overflow.
    const Int64 want = DataLen > INT64_MAX - l - 8 ? INT64_MAX : l + 8 + DataLen;
    len = std::min<Int64>(static_cast<Int64>(BufferSize), want);
  }
  Put<int64_t>(p, len);
  Int64 end = (p + 8) - Buffer;
  if (type & KO_DATA_VIDEO)
    end = FillVideoToBuffer(Buffer, BufferSize, Info.VideoInfo, end);
  else if (type & KO_DATA_AUDIO)
    end = FillAudioToBuffer(Buffer, BufferSize, Info.AudioInfo, end);
  else if (type & KO_DATA_FILE)
    end = FillFileToBuffer(Buffer, BufferSize, Info.FileInfo, end);
  return static_cast<Integer>(end);
}

bool WriteFileHeader(TMemoryStream* Stream, const TKoFileInfo& Info) {
  if (!Stream) return false;
  // Takes the whole FileName, folders included, unlike FillFileToBuffer, which sends only the name
  // part.
  const std::u16string name = KoxUtf8ToUtf16(Info.FileName);
  const size_t n = name.size() * 2;
  if (n > static_cast<size_t>(KO_MAX_FILE_NAME_BYTES)) return false;
  // 41 is the length byte, 16 for the GUID and three 8-byte numbers; the name comes on top.
  const Int64 headerLen = static_cast<Int64>(n) + 41;
  const Int64 chunk = Stream->Size();
  try {
    // The header is complete before the stream is touched, so running out of memory here changes
    // nothing.
    std::vector<uint8_t> header(static_cast<size_t>(headerLen));
    uint8_t* p = header.data();
    *p++ = static_cast<uint8_t>(n);
    for (char16_t c : name) {
      Put<uint16_t>(p, static_cast<uint16_t>(c));
      p += 2;
    }
    Info.FileGUID.ToBytes(p);
    Put<int64_t>(p + 16, Info.FileOffs);
    Put<int64_t>(p + 24, Info.TotalFileSize);
    Put<int64_t>(p + 32, chunk);
    Stream->SetSize(chunk + headerLen);
    // Fetched after SetSize, so the pointer is right even if growing moved the memory. The content
    // then shifts up with memmove because the old and new ranges overlap.
    auto* mem = static_cast<uint8_t*>(Stream->Memory());
    std::memmove(mem + headerLen, mem, static_cast<size_t>(chunk));
    std::memcpy(mem, header.data(), header.size());
  } catch (...) {
    // Drops the added room again, restoring the size from before the call.
    Stream->SetSize(chunk);
    return false;
  }
  Stream->SetPosition(0);
  return true;
}

std::string CreateHeader(const std::string& Target, const std::string& Host, const std::string& Body,
                         const std::string& Method) {
  std::string h;
  // 320 is only an allowance for the fixed text, to save reallocations; a longer head still works.
  h.reserve(320 + Target.size() + Host.size() + Body.size());
  h += Method + " http://" + Target + " HTTP/1.1\r\n";
  h += "Host: " + Host + "\r\n";
  h += "User-Agent: Kelvora\r\n";
  h += "Referer: " + GetLocalHostAddress() + "\r\n";
  h += "Accept: */*;q=0.1\r\n";
  h += "Accept-Language: en-US,en;q=0.9\r\n";
  h += "Accept-Charset: windows-1252,utf-8;q=0.7,*;q=0.7\r\n";
  h += "Connection: Keep-Alive\r\n";
  h += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
  h += "Content-Type: application/x-www-form-urlencoded\r\n";
  h += "\r\n";
  h += Body;
  return h;
}

std::string CreateProxyConnectRequest(const std::string& Host, Word Port) {
  // Proxies reject a CONNECT without the protocol version, and HTTP/1.1
  // requires the Host line.
  const std::string authority = Port != 0 ? Host + ":" + std::to_string(Port) : Host;
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// ---- lengths ----

Integer GetFileNameWireBytes(const std::string& FileName) {
  const size_t units = KoxUtf8ToUtf16(NamePart(FileName)).size();
  // Clamped so that adding KO_FILE_INFO_BASE in GetLengthFileHeader cannot overflow. Names over
  // the wire limit are still reported at their true length, which lets FillHeader refuse them.
  return static_cast<Integer>(std::min<size_t>(units * 2, INT32_MAX - KO_FILE_INFO_BASE));
}

Integer GetLengthVideoHeader(const TKoInfo&) { return KO_VIDEO_INFO_SIZE; }
Integer GetLengthAudioHeader(const TKoInfo&) { return KO_AUDIO_INFO_SIZE; }
Integer GetLengthFileHeader(const TKoInfo& Info) {
  return KO_FILE_INFO_BASE + GetFileNameWireBytes(Info.FileInfo.FileName);
}

Byte GetGUIDs(Word& DataType, bool UseGUIDs, const TGUID& GUIDFrom, const TGUID& GUIDToVA,
              const TGUID& GUIDGroupVA, const TGUID& GUIDToUser, const TGUID& GUIDGroupUser,
              const TGUID& GUIDToFile, const TGUID& GUIDGroupFile, const TGUID& GUIDToCmd,
              const TGUID& GUIDGroupCmd, TGUID& GUIDTo, TGUID& GUIDGroup) {
  // The kind must match exactly after masking, so a word with no kind bit or several falls to the
  // video and audio pair. GUIDTo and GUIDGroup are set even when UseGUIDs is false.
  switch (DataType & KO_DATA_KIND_MASK) {
    case KO_DATA_USER:
      GUIDTo = GUIDToUser;
      GUIDGroup = GUIDGroupUser;
      break;
    case KO_DATA_CMD:
      GUIDTo = GUIDToCmd;
      GUIDGroup = GUIDGroupCmd;
      break;
    case KO_DATA_FILE:
      GUIDTo = GUIDToFile;
      GUIDGroup = GUIDGroupFile;
      break;
    default:
      GUIDTo = GUIDToVA;
      GUIDGroup = GUIDGroupVA;
      break;
  }
  if (!UseGUIDs) return 0;
  // At most 48, so a Byte is enough. A command (0x0008) with a sender and a receiver but no group
  // becomes 0x0308 and returns 32.
  Byte n = 0;
  if (!IsNull(GUIDFrom)) {
    DataType |= KO_FLAG_GUID_FROM;
    n += 16;
  }
  if (!IsNull(GUIDTo)) {
    DataType |= KO_FLAG_GUID_TO;
    n += 16;
  }
  if (!IsNull(GUIDGroup)) {
    DataType |= KO_FLAG_GUID_GROUP;
    n += 16;
  }
  return n;
}

Integer GetLengthHeader(Word DataType, const TKoInfo& Info, bool UseGUIDs, const TGUID& GUIDFrom,
                        const TGUID& GUIDToVA, const TGUID& GUIDGroupVA, const TGUID& GUIDToUser,
                        const TGUID& GUIDGroupUser, const TGUID& GUIDToFile, const TGUID& GUIDGroupFile,
                        const TGUID& GUIDToCmd, const TGUID& GUIDGroupCmd) {
  TGUID to, group;
  // A copy, because GetGUIDs adds presence bits and the caller's word must stay as it is.
  Word type = DataType;
  const Byte guids = GetGUIDs(type, UseGUIDs, GUIDFrom, GUIDToVA, GUIDGroupVA, GUIDToUser, GUIDGroupUser,
                              GUIDToFile, GUIDGroupFile, GUIDToCmd, GUIDGroupCmd, to, group);
  return KO_MEDIA_HEADER_BASE + guids + MediaInfoLength(type, Info);
}

// ---- readers ----

namespace {

Int64 Remaining(TStream* Stream) { return Stream->Size() - Stream->Position(); }

}  // namespace

bool LoadVideoInfo(TKoInfo& Info, TStream* Stream, Cardinal& Consumed) {
  if (!Stream || Remaining(Stream) < KO_VIDEO_INFO_SIZE) return false;
  uint8_t b = 0;
  Stream->ReadBuffer(&b, 1);
  // Kept as received: the decoder rejects an encoding it does not know.
  Info.VideoInfo.Encoding = static_cast<TKoEncodingType>(b);
  Consumed += KO_VIDEO_INFO_SIZE;
  return true;
}

bool LoadAudioInfo(TKoInfo& Info, TStream* Stream, Cardinal& Consumed) {
  // Checked before reading, so short input leaves the position and Consumed alone and the call can
  // be repeated once more bytes arrive.
  if (!Stream || Remaining(Stream) < KO_AUDIO_INFO_SIZE) return false;
  uint8_t b[KO_AUDIO_INFO_SIZE];
  Stream->ReadBuffer(b, sizeof b);
  Info.AudioInfo.SamplesPerSec = Get<int32_t>(b);
  Info.AudioInfo.BitsPerSample = static_cast<TKoBitsPerSample>(b[4]);
  Info.AudioInfo.Channels = b[5];
  Consumed += KO_AUDIO_INFO_SIZE;
  return true;
}

bool LoadFileInfo(TKoFileInfo& Info, TStream* Stream, Cardinal& Consumed) {
  if (!Stream) return false;
  const Int64 start = Stream->Position();
  if (Stream->Size() - start < 1) return false;
  uint8_t n = 0;
  Stream->ReadBuffer(&n, 1);
  // The length byte has already been read at this point, so the position is put back to let a
  // retry start from it. A 12-byte name needs 44 more bytes, and success adds 45 to Consumed.
  if (Remaining(Stream) < static_cast<Int64>(n) + 32) {
    Stream->SetPosition(start);
    return false;
  }
  // Sized for the largest n a byte can hold, so no received length can overrun it.
  uint8_t b[255 + 32];
  Stream->ReadBuffer(b, n + 32);
  // An odd n loses its last name byte, but the fields after the name are still found at b + n.
  std::u16string name(n / 2, u'\0');
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(Get<uint16_t>(b + 2 * i));
  Info.FileName = KoxUtf16ToUtf8(name);
  Info.FileGUID = TGUID::FromBytes(b + n);
  Info.FileOffs = Get<int64_t>(b + n + 16);
  Info.TotalFileSize = Get<int64_t>(b + n + 24);
  Consumed += 1 + n + 32;
  return true;
}

bool CompareInfo(Word DataType, const TKoInfo& A, const TKoInfo& B) {
  switch (DataType & KO_DATA_KIND_MASK) {
    case KO_DATA_VIDEO:
      return A.VideoInfo.Encoding == B.VideoInfo.Encoding;
    case KO_DATA_AUDIO:
      return A.AudioInfo.SamplesPerSec == B.AudioInfo.SamplesPerSec &&
             A.AudioInfo.BitsPerSample == B.AudioInfo.BitsPerSample &&
             A.AudioInfo.Channels == B.AudioInfo.Channels;
    case KO_DATA_FILE:
      // Offset and total size are left out, so chunks of the same file compare equal wherever they
      // lie in it.
      return A.FileInfo.FileName == B.FileInfo.FileName && A.FileInfo.FileGUID == B.FileInfo.FileGUID;
    default:
      return true;
  }
}

// ---- compression ----

bool UnPackStreamEx(TCustomMemoryStream* Source, TStream* Dest, Int64 Length) {
  if (!Source || !Dest) return false;
  const Int64 pos = Source->Position();
  const Int64 size = Source->Size();
  // Nothing left to read counts as success, and this is decided before Length is looked at.
  if (pos == size) return true;
  if (Length <= 0 || pos > size || Length > size - pos) return false;
  try {
    // A block holds at most 32767 bytes, so this bound stays small.
    const Int64 cap = std::max<Int64>(KO_BLOCK_MIN_INFLATE, 4 * Length);
    std::vector<uint8_t> out;
    if (!InflateBounded(static_cast<const uint8_t*>(Source->Memory()) + pos, static_cast<size_t>(Length),
                        static_cast<size_t>(cap), out))
      return false;
    if (!out.empty()) Dest->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    return true;
  } catch (...) {
    return false;
  }
}

bool UnPackStream(TMemoryStream* Stream, Int64 Offset, Int64 Length, Integer& InflatedLength,
                  Int64 MaxInflated) {
  InflatedLength = 0;
  if (!Stream) return false;
  const Int64 p = Stream->Position();
  const Int64 size = Stream->Size();
  if (p == size) return true;
  if (p > size || Offset < 0 || Length <= 0 || Offset > size - p || Length > size - p - Offset) return false;
  // InflatedLength is 32 bits wide, hence the upper limit. A negative MaxInflated counts as 0,
  // which accepts only a stream that inflates to nothing.
  const Int64 cap = std::min<Int64>(std::max<Int64>(MaxInflated, 0), INT32_MAX);
  try {
    std::vector<uint8_t> out;
    if (!InflateBounded(static_cast<const uint8_t*>(Stream->Memory()) + p + Offset,
                        static_cast<size_t>(Length), static_cast<size_t>(cap), out))
      return false;
    const Int64 tailAt = p + Offset + Length;
    // The bytes behind the compressed part are saved first, because resizing and the inflated data
    // can overwrite their old place.
    std::vector<uint8_t> tail(static_cast<const uint8_t*>(Stream->Memory()) + tailAt,
                              static_cast<const uint8_t*>(Stream->Memory()) + size);
    const Int64 inflated = static_cast<Int64>(out.size());
    // The Offset bytes in front of the compressed data go too. With position 10, Offset 2, Length
    // 5 and size 20, a 12-byte result gives 10 + 12 + 3 = 25 and leaves the position at 22.
    Stream->SetSize(p + inflated + static_cast<Int64>(tail.size()));
    auto* mem = static_cast<uint8_t*>(Stream->Memory());
    if (!out.empty()) std::memcpy(mem + p, out.data(), out.size());
    if (!tail.empty()) std::memcpy(mem + p + inflated, tail.data(), tail.size());
    Stream->SetPosition(p + inflated);
    InflatedLength = static_cast<Integer>(inflated);
    return true;
  } catch (...) {
    return false;
  }
}

bool PackStream(TMemoryStream* Stream) {
  if (!Stream) return false;
  try {
    const Int64 size = Stream->Size();
    uLongf outLen = compressBound(static_cast<uLong>(size));
    // Compressed into a separate buffer, so the stream still holds its content if zlib fails.
    // compressBound gives the worst-case size, and compress2 then sets outLen to the real one.
    std::vector<uint8_t> out(outLen);
    if (compress2(out.data(), &outLen, static_cast<const Bytef*>(Stream->Memory()), static_cast<uLong>(size),
                  Z_BEST_COMPRESSION) != Z_OK)
      return false;
    Stream->Clear();
    Stream->WriteBuffer(out.data(), static_cast<int64_t>(outLen));
    Stream->SetPosition(0);
    return true;
  } catch (...) {
    return false;
  }
}

Int64 WriteCompressionBlock(uint8_t* Buffer, Int64 BufferSize, Int64 Offset, const uint8_t* Data,
                            Integer Count, bool Compress) {
  if (!Buffer || Count < 0 || Count > KO_BLOCK_MAX_CONTENT || (Count > 0 && !Data)) return -1;
  // Room for the raw form is required even if compression would make the block smaller, since the
  // choice is made only later.
  if (!Fits(BufferSize, Offset, static_cast<Int64>(Count) + KO_BLOCK_OVERHEAD)) return -1;
  uint8_t* p = Buffer + Offset;
  std::memcpy(p, MARKER_COMPRESSION_BEGIN.data(), 4);
  // The sign selects the form: negative or zero is raw, positive is compressed. Count is at most
  // 32767, so -Count fits and INT16_MIN, which the readers reject, is never written.
  int16_t len = static_cast<int16_t>(-Count);
  if (Compress && Count > 0) {
    // Compressed straight into place when zlib makes it smaller; raw otherwise.
    uLongf zlen = static_cast<uLongf>(Count - 1);
    // With room for only Count - 1 bytes, compress2 fails unless the result is really smaller. If
    // 1000 bytes shrink to 300, len is 300 and the block takes 310 bytes; otherwise len stays
    // -1000 and it takes 1010.
    if (compress2(p + 6, &zlen, Data, static_cast<uLong>(Count), Z_BEST_COMPRESSION) == Z_OK && zlen > 0)
      len = static_cast<int16_t>(zlen);
  }
  // Also overwrites whatever a failed compression attempt left in place.
  if (len <= 0 && Count > 0) std::memcpy(p + 6, Data, static_cast<size_t>(Count));
  Put<int16_t>(p + 4, len);
  const Int64 content = len > 0 ? len : -static_cast<Int64>(len);
  std::memcpy(p + 6 + content, MARKER_COMPRESSION_END.data(), 4);
  return Offset + KO_BLOCK_OVERHEAD + content;
}

bool KoxBlockHead(const uint8_t* Mem, Int64 Size, Int64 Offset, TKoBlockHead& Out) {
  Out = TKoBlockHead{};
  if (!Mem || Offset < 0 || Offset > Size) return false;
  Int64 i = Offset;
  while (Size - i >= 8 && std::memcmp(Mem + i, MARKER_NULL.data(), 8) == 0) i += 8;
  // Counts everything after the keep-alives, so it can exceed Wire when more data follows the
  // block. It is set even when the result is false for lack of bytes.
  Out.Arrived = Size - i;
  if (Out.Arrived < 6 || std::memcmp(Mem + i, MARKER_COMPRESSION_BEGIN.data(), 4) != 0) return false;
  const int16_t len = Get<int16_t>(Mem + i + 4);
  if (len == INT16_MIN) return false;
  // A length of -5 gives Wire 15 and Stored 5; a length of 200 gives Wire 210 and Stored -1. The
  // content and end marker are not checked here; ReadCompressionBlock does that.
  Out.Wire = KO_BLOCK_OVERHEAD + (len > 0 ? len : -static_cast<Int64>(len));
  Out.Stored = len > 0 ? -1 : -static_cast<Int64>(len);
  return true;
}

TKoBlockResult ReadCompressionBlock(TCustomMemoryStream* Source, Int64 Offset, TStream* Dest, Int64& Next) {
  if (!Source || !Dest || Offset < 0) return TKoBlockResult::kobrDamaged;
  const auto* mem = static_cast<const uint8_t*>(Source->Memory());
  const Int64 size = Source->Size();
  Int64 i = Offset;
  while (size - i >= 8 && std::memcmp(mem + i, MARKER_NULL.data(), 8) == 0) i += 8;
  const Int64 avail = size - i;
  if (avail <= 0) return TKoBlockResult::kobrNeedMore;
  // The rest may be the start of another keep-alive, so it must not be judged as a bad block yet.
  if (avail < 8 && std::memcmp(mem + i, MARKER_NULL.data(), static_cast<size_t>(avail)) == 0)
    return TKoBlockResult::kobrNeedMore;
  // Compares as many marker bytes as have arrived: a lone "mc" goes on to wait for more, while
  // "mx" is reported as damaged at once.
  if (std::memcmp(mem + i, MARKER_COMPRESSION_BEGIN.data(), static_cast<size_t>(std::min<Int64>(avail, 4))) !=
      0)
    return TKoBlockResult::kobrDamaged;
  if (avail < 6) return TKoBlockResult::kobrNeedMore;
  const int16_t len = Get<int16_t>(mem + i + 4);
  if (len == INT16_MIN) return TKoBlockResult::kobrDamaged;  // content is at most 32767 bytes
  const Int64 content = len > 0 ? len : -static_cast<Int64>(len);
  // Waits for the whole block before writing anything, so Dest does not receive half a block and a
  // retry from the same Offset adds no duplicate.
  if (avail < KO_BLOCK_OVERHEAD + content) return TKoBlockResult::kobrNeedMore;
  if (std::memcmp(mem + i + 6 + content, MARKER_COMPRESSION_END.data(), 4) != 0)
    return TKoBlockResult::kobrDamaged;
  try {
    if (len > 0) {
      std::vector<uint8_t> out;
      const Int64 cap = std::max<Int64>(KO_BLOCK_MIN_INFLATE, 4 * content);
      if (!InflateBounded(mem + i + 6, static_cast<size_t>(content), static_cast<size_t>(cap), out))
        return TKoBlockResult::kobrDamaged;
      if (!out.empty()) Dest->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    } else if (content > 0) {
      Dest->WriteBuffer(mem + i + 6, content);
    }
  } catch (...) {
    return TKoBlockResult::kobrDamaged;
  }
  // Set only on success, so after any other result the caller still has its old Next.
  Next = i + KO_BLOCK_OVERHEAD + content;
  return TKoBlockResult::kobrDone;
}

// ---- CRC-32 ----

namespace {

constexpr std::array<Cardinal, 256> MakeCrc32Table() {
  std::array<Cardinal, 256> t{};
  for (Cardinal n = 0; n < 256; ++n) {
    Cardinal c = n;
    // One step of the reflected CRC: bits leave at the low end, and the polynomial is mixed in
    // when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr std::array<Cardinal, 256> kCrc32Table = MakeCrc32Table();
// Checks two known entries at compile time, so a mistake in the generator stops the build.
static_assert(kCrc32Table[1] == 0x77073096u && kCrc32Table[255] == 0x2D02EF8Du);

}  // namespace

// The extern declaration in the header gives this external linkage; a namespace-scope const would
// otherwise be private to this file.
const std::array<Cardinal, 256> Crc32Table = kCrc32Table;

Cardinal Crc32(const void* Buffer, Cardinal Length) {
  // zlib computes the same CRC with wider tables, several times faster than
  // one table step per byte.
  if (!Buffer || Length == 0) return 0;
  // Starting from 0 makes each call a complete CRC. An empty buffer has CRC 0, so the early return
  // agrees with zlib.
  return static_cast<Cardinal>(crc32(0, static_cast<const Bytef*>(Buffer), Length));
}

}  // namespace kelvora
