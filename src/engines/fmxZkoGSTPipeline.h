// Makes GStreamer pipelines from the descriptions of fmxZkoGSTPlans: parses a
// launch text and sets the outside values on its named source, or builds an
// element plan element by element. A failed property set is found by looking
// the property up on the element (existence, writability, type and range),
// since GObject's setter reports nothing. Runs on the engine thread (or any
// thread for a pipeline it owns); needs IsSupportedGStreamer().
#pragma once

#include <string>

#include "engines/fmxZkoGSTPlans.h"

struct _GstElement;

namespace kelvora::gst {

struct TKoGstBuilt {
  _GstElement* Pipeline = nullptr;  // owns every element below
  _GstElement* Source = nullptr;
  _GstElement* Sink = nullptr;
  _GstElement* AppSrc = nullptr;
  int ErrorCode = 0;  // 0, or the engine code of the failure
  std::string ErrorText;
};

// Each leaves a pipeline in the NULL state in Out, also on failure (release it
// with ReleasePipeline); false with ErrorCode and ErrorText on failure.
bool InstantiateLaunch(const TKoGstLaunch& Launch, TKoGstBuilt& Out);
bool InstantiatePlan(const TKoGstPlan& Plan, TKoGstBuilt& Out);
// To the NULL state and released; Out is cleared.
void ReleasePipeline(TKoGstBuilt& Out);

// For diagnostics and tests: the elements directly in a pipeline, and one
// property of an element (or of a pipeline's named element) as text (""
// when either is missing).
int PipelineElementCount(_GstElement* Pipeline);
std::string ElementPropertyText(_GstElement* Element, const std::string& Property);
std::string ElementPropertyText(_GstElement* Pipeline, const std::string& ElementName,
                                const std::string& Property);

}  // namespace kelvora::gst
