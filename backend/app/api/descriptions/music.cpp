// The description of the music upload route.
#include "app/api/descriptions/descriptions.hpp"

#include "app/api/descriptions/common.hpp"
#include "app/jobs/refusals.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::api::descriptions {

namespace refusals = jobs::refusals;

// Describes the route whose handler returns an UploadStart: the body goes chunk by chunk into a
// sink, so what is declared here concerns the query and the answer, and no body schema is set.
void upload_music(Route& r) {
  named(r, "upload_music", "Upload a music file for the job's montages");
  // Built from the list in the montage settings rather than typed out again, so the documented
  // extensions follow that list when it changes.
  Json extensions = Json::array();
  for (const auto& e : montage::MUSIC_EXTENSIONS) extensions.push_back(e);
  r.description =
      "The music file's bytes are the raw request body (any content type, no form encoding), streamed into the "
      "finished job's directory as they arrive; at most 200 MB. It is kept with the job (also after a restart) "
      "and deleted with it. The answer's path is what a montage's music path or a reel's music_path names; a "
      "file uploaded again under the same name replaces the earlier one once it is whole.";
  // Stream goes with a handler bound to the route's start_upload slot. The other body kind in
  // these descriptions, Json, goes with handlers that read q.body.
  r.body = http::BodyKind::Stream;
  // The default gives the handler a string to read from q.query even when the request names no
  // file; the documented parameter still asks for one.
  r.query_schema = Schema{"", {Field::string("filename").optional_value("")}};
  r.parameters = {
      path_parameter("job_id", JOB_ID_TEXT),
      Json{{"name", "filename"},
           {"in", "query"},
           {"required", true},
           {"description",
            "The music file's name as the player knows it; its final component must end in one of the "
            "x-extensions (any case)."},
           {"schema", Json{{"type", "string"},
                           {"x-extensions", extensions},
                           {"x-max-bytes", montage::MAX_MUSIC_BYTES}}}}};
  // The three keys are the ones MusicSink::finish writes; a key added there belongs in both the
  // properties and the required list here.
  r.responses = {ResponseDoc::json(
      200, "The file is whole and passed the music checks.",
      object_schema("MusicUploaded", "The uploaded music file.",
                    Json{{"path", Json{{"type", "string"}, {"description", "The file's absolute path"}}},
                         {"filename", Json{{"type", "string"}}},
                         {"size", Json{{"type", "integer"}, {"description", "Bytes"}}}},
                    Json::array({"path", "filename", "size"})))};
  // These cover both ends of an upload: refusals about the job or the name, and refusals about the
  // bytes, such as a file that is too large or empty.
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MONTAGE_NOT_READY, &refusals::MUSIC_TYPE,
                  &refusals::MUSIC_TOO_LARGE, &refusals::MUSIC_EMPTY, &refusals::UPLOADS_BUSY,
                  &refusals::CANNOT_WRITE});
}

}  // namespace trovik::api::descriptions
