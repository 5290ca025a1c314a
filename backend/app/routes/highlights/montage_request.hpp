#pragma once
// The montage request's checks as plain functions, so the route and the command line apply the
// same rules: the body's declared shape, the clips against an analysis result, the settings.
#include <utility>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/http/validation.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::highlights {

inline constexpr double MIN_CLIP_SECONDS = 3.0;
inline constexpr double MAX_CLIP_SECONDS = 15.0;

// The declared shape of a montage request body (title, clips, settings), with its bounds and
// defaults; the validation layer answers a body that breaks it with 422.
http::Schema montage_request_schema();

// The clip windows to render, in request order, rounded to 3 decimals. Each clip is tested
// against the result's candidates: unique id, a candidate of the result, a valid range inside
// the source, 3 to 15 s long, containing its candidate's time. Throws core::InvalidInput(422)
// with the message of the first clip that fails. clips is the validated "clips" array.
std::vector<std::pair<double, double>> montage_windows(const core::Json& result, const core::Json& clips);

// The render settings from the validated "settings" block; a music file is checked first
// (core::InvalidInput(422) with its message when it is refused).
montage::MontageSettings montage_settings(const core::Json& settings_block);

}  // namespace trovik::highlights
