// Routes whose engines are still being built.
#include "app/core/errors.hpp"
#include "app/routes/highlights/handlers.hpp"

namespace trovik::highlights {
// These four handlers don't read the request: whatever job id or body arrives, they throw before
// building a response, and the exception carries status 503 with its message.
http::Response candidate_frame(http::Request&) { throw core::InvalidInput(503, "Not available yet."); }
http::Response start_montage(http::Request&) { throw core::InvalidInput(503, "Not available yet."); }
http::Response montage_status(http::Request&) { throw core::InvalidInput(503, "Not available yet."); }
http::Response download_montage(http::Request&) { throw core::InvalidInput(503, "Not available yet."); }
}  // namespace trovik::highlights
