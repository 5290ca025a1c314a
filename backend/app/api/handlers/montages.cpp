// Montage renders, reels, their files and their records.
#include <string>

#include "app/api/handlers/handlers.hpp"
#include "app/jobs/job_service.hpp"
#include "app/jobs/reel.hpp"

namespace trovik::api::handlers {

using core::Json;

namespace {

// A name outside ASCII (a reel's, in any script) also goes as UTF-8 (RFC 6266 filename*), after a
// plain fallback for clients that read only filename.
std::string disposition(const std::string& name) {
  // plain and encoded are filled side by side in one pass; which of them is used is known only
  // after the last byte.
  std::string plain, encoded;
  bool ascii = true;
  // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative, the
  // tests below would miss them and the shift would index outside the hex digits.
  for (unsigned char c : name) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (c >= 0x80) ascii = false;
    // The replacement goes byte by byte, so a character of two UTF-8 bytes leaves two underscores:
    // "é" (C3 A9) becomes "__" here and "%C3%A9" in encoded.
    plain += c >= 0x80 ? '_' : static_cast<char>(c);
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      encoded += '%';
      // High four bits first, then the low four: 0xC3 gives 'C' and '3'.
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  // A pure ASCII name needs no second form, so encoded is dropped, even where it differs from the
  // name (a space as %20).
  if (ascii) return "attachment; filename=\"" + name + "\"";
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// Both MP4 downloads end here, so they share type, name handling and seeking.
Response montage_download(const jobs::FileToSend& file) {
  Response response = Response::open_file_response(file.open, "video/mp4");
  response.set_header("Content-Disposition", disposition(file.name));
  response.ranges = true;  // a video element seeks with byte ranges; a plain GET still gets the whole file
  return response;
}

}  // namespace

Response start_montage(Jobs& service, Request& q) {
  // The body is parsed before start_render is entered, so a request that does not parse starts
  // nothing. The answer says "processing" even if the render first waits for a slot;
  // montage_status tells the two apart.
  std::string montage_id = service.start_render(q.path_params["job_id"], jobs::parse_montage_request(q.body));
  return Response::json(Json{{"status", "processing"}, {"montage_id", montage_id}});
}

Response montage_status(Jobs& service, Request& q) { return Response::json(service.render_view(q.path_params["job_id"])); }

// Names no montage, so the service picks the file for the job; download_montage_by_id passes the
// id as well.
Response download_montage(Jobs& service, Request& q) { return montage_download(service.montage_file(q.path_params["job_id"])); }

Response start_reel(Jobs& service, Request& q) {
  // The names are bound by position, so their order must follow the order of the values start_reel
  // returns.
  auto [montage_id, clips, plan] = service.start_reel(q.path_params["job_id"], jobs::parse_reel_request(q.body));
  return Response::json(Json{{"status", "processing"}, {"montage_id", montage_id}, {"clips", clips}, {"plan", plan}});
}

Response list_montages(Jobs& service, Request& q) { return Response::json(service.montages(q.path_params["job_id"])); }

Response download_montage_by_id(Jobs& service, Request& q) {
  return montage_download(service.montage_file(q.path_params["job_id"], q.path_params["montage_id"]));
}

Response delete_montage(Jobs& service, Request& q) {
  service.delete_montage(q.path_params["job_id"], q.path_params["montage_id"]);
  return Response::json(Json{{"status", "deleted"}});
}

Response cancel_montage(Jobs& service, Request& q) {
  // This only asks the render to stop, hence "cancelling" in the answer; the final "cancelled"
  // shows up in montage_status.
  service.cancel_render(q.path_params["job_id"]);
  return Response::json(Json{{"status", "cancelling"}});
}

}  // namespace trovik::api::handlers
