#pragma once
// Taking finished jobs back from the work root after a restart (see JobService::recover).
#include <filesystem>

#include "app/jobs/job_service.hpp"
#include "app/jobs/registry.hpp"

namespace trovik::jobs {

RecoveryCount recover_work_root(const std::filesystem::path& root, Registry& registry);

}  // namespace trovik::jobs
