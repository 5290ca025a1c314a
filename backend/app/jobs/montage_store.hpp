#pragma once
// A job's finished montages as kept in its directory: listed, sent and deleted, each holding the
// directory so that a delete of the job waits for it.
#include <memory>
#include <string>

#include "app/jobs/job_service.hpp"
#include "app/jobs/registry.hpp"

namespace trovik::jobs {

class MontageStore {
 public:
  explicit MontageStore(std::shared_ptr<Registry> registry);

  // See JobService::montages, montage_file and delete_montage.
  Json list(const std::string& job_id);
  FileToSend latest_file(const std::string& job_id);
  FileToSend file(const std::string& job_id, const std::string& montage_id);
  void remove(const std::string& job_id, const std::string& montage_id);

 private:
  const std::shared_ptr<Registry> registry_;
};

}  // namespace trovik::jobs
