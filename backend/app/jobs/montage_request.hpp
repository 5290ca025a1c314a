#pragma once
// The montage request's checks as plain functions, so the HTTP route and the command line apply
// the same rules: the body's declared shape, the clips against an analysis result, the music file
// and the settings.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/core/schema.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::jobs {

// The declared shape of a montage request body (title, clips, settings), with its bounds and
// defaults; a body that breaks it is refused with one entry per failure.
const core::Schema& montage_request_schema();

// One clip of a montage request: a candidate's id and its window in the source, in seconds.
struct ClipRequest {
  std::string id;
  double start = 0.0;
  double end = 0.0;
};

// A montage request, parsed once where it comes in (the route's validated body, the command
// line, or a reel made from a review) and passed on as it is.
struct MontageRequest {
  std::string title;  // names the output file
  std::string file_name;  // when not empty, the output's file name as it is (a reel's, in every script)
  std::vector<ClipRequest> clips;
  montage::MontageSettings settings;  // a music path as given: checked when the render starts
  core::Json settings_record;         // the settings block as the montage's record keeps it
};

// The typed request of a body montage_request_schema() validated (defaults filled in); the
// settings through MontageSettings::from_payload, the one reader of a settings block.
MontageRequest parse_montage_request(const core::Json& validated_body);

// The settings block of a record for settings made in code (a reel), in the schema's shape.
core::Json settings_record(const montage::MontageSettings& settings);

// The clips to render, in request order, rounded to 3 decimals. Each clip is tested against the
// result's candidates: unique id, a candidate of the result, a valid range inside the source, 3 to
// 15 s long, containing its candidate's time. Throws core::Refusal for the first clip that fails.
// Clips that overlap or touch in the source are then merged as the montage's plan merges them
// (montage::merge_overlapping), so the record and the log name the clips the render plays.
std::vector<montage::PlanClip> montage_plan(const bgmi::AnalysisResult& result, const std::vector<ClipRequest>& clips);
// The same for the validated "clips" array of a body.
std::vector<montage::PlanClip> montage_plan(const bgmi::AnalysisResult& result, const core::Json& clips);

// The resolved absolute path of an existing music file of an allowed type and size ("~/" is the
// home of the service's user); throws core::Refusal otherwise. Changes nothing on disk.
std::filesystem::path check_music_path(const std::string& raw);

// The request's render settings with its music file checked (check_music_path) and resolved.
montage::MontageSettings checked_settings(const MontageRequest& request);

}  // namespace trovik::jobs
