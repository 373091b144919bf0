// The GStreamer engine's description layer: any bytes as the application's
// launch pieces and as outside values (location, credentials, proxy) go
// through building and, when GStreamer is installed, parsing into a pipeline
// left in the NULL state (nothing plays). An outside value must never add an
// element: it becomes a property of the named source, not pipeline text.
// Input: pieces separated by newlines: launch head, middle, URL, user,
// password, proxy host, proxy user, proxy password; the first byte picks the
// format.
#include <string>
#include <vector>

#include "engines/fmxZkoGSTPipeline.h"
#include "engines/fmxZkoGSTPlans.h"
#include "engines/fmxZkoGStreamer.h"
#include "support/fuzz_input.h"

using namespace kelvora;
using namespace kelvora::gst;

namespace {

// Parsing is quick for short texts; long ones only load more plugins.
constexpr size_t kMaxPiece = 200;

int ElementsOf(const TKoGstLaunch& Launch) {
  TKoGstBuilt built;
  const bool ok = InstantiateLaunch(Launch, built);
  const int count = ok ? PipelineElementCount(built.Pipeline) : -1;
  ReleasePipeline(built);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  static const TKoGFormat kFormats[] = {kogfJPEG, kogfH264, kogfAVI_H264, kogfMP4_MPEG, kogfNone};
  const TKoGFormat format = kFormats[Data[0] % std::size(kFormats)];
  std::vector<std::string> pieces(1);
  for (size_t i = 1; i < Size && pieces.size() <= 8; ++i) {
    if (Data[i] == '\n')
      pieces.emplace_back();
    else if (pieces.back().size() < kMaxPiece)
      pieces.back() += static_cast<char>(Data[i]);
  }
  pieces.resize(8);

  TKoGstSettings s;
  s.SourceVideoFormat.VideoType = format;
  s.SourceName = pieces[2];
  s.UserName = pieces[3];
  s.UserPassword = pieces[4];
  s.ProxyMode = koxManualSettings;
  s.ProxyHost = pieces[5];
  s.ProxyPort = 3128;
  s.ProxyUsername = pieces[6];
  s.ProxyPassword = pieces[7];
  s.SourceDevice = static_cast<TKoGSourceDevice>(Data[0] % (kogdsVideoTest + 1));
  const TKoGstLaunch launch = BuildLaunch(s);
  (void)BuildElementPlan(s, true).Text();
  const TKoGstPlan plan = BuildElementPlan(s, false);

  // The same source kind with plain outside values: the text must match.
  TKoGstSettings plain = s;
  plain.UserName = plain.UserPassword = plain.ProxyUsername = plain.ProxyPassword = "x";
  plain.ProxyHost = "proxy";
  const TKoGstLaunch reference = BuildLaunch(plain);
  if (launch.Text != reference.Text) __builtin_trap();

  if (!gst::IsSupportedGStreamer()) return 0;
  const int elements = ElementsOf(launch);
  if (elements >= 0 && elements != ElementsOf(reference)) __builtin_trap();

  TKoGstBuilt built;
  (void)InstantiatePlan(plan, built);
  ReleasePipeline(built);

  // The application's own pieces are pipeline text by design.
  s.LaunchString = pieces[0];
  s.LaunchStringMiddle = pieces[1];
  (void)ElementsOf(BuildLaunch(s));
  return 0;
}
