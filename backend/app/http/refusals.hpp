/*
 * Holds the fixed refusals as constants that serve two purposes: refused() turns an entry into a
 * response, and the API description quotes the same entry. Each gives an identifier, a kind, the
 * message for the client and the condition for the description. The kind alone sets the HTTP
 * status, through status_for(). Rewording an entry therefore changes both the answer and its
 * documentation.
 */
#pragma once
// The HTTP layer's own refusals, written once: raised by the parser's answers and the request
// layers, and described from the same entries for every route they can reach.
#include "app/core/errors.hpp"

namespace trovik::http::refusals {

using core::RefusalKind;
using core::RefusalSpec;

inline constexpr RefusalSpec BODY_TOO_LARGE{"body_too_large", RefusalKind::TooLarge, "The request body is too large.",
                                            "The request body is larger than this route takes"};
// This and the two other BadRequest entries share status 400, so the description lists them
// together under one BadRequest answer.
inline constexpr RefusalSpec CONTENT_LENGTH_INVALID{"content_length_invalid", RefusalKind::BadRequest,
                                                    "The upload has an invalid content length.",
                                                    "Content-Length is not a number"};
inline constexpr RefusalSpec CHUNKS_INVALID{"chunks_invalid", RefusalKind::BadRequest,
                                            "The request body's chunked encoding is invalid.",
                                            "A chunk size or extension of a chunked body is malformed"};
// Raised by admit() once the route is known and only when a body is expected, hence after any 401,
// 404 or 405.
inline constexpr RefusalSpec COMPRESSED_BODY{"compressed_body", RefusalKind::Unsupported,
                                             "Compressed request bodies are not supported.",
                                             "The request body is compressed (Content-Encoding)"};
inline constexpr RefusalSpec HOST_REPEATED{"host_repeated", RefusalKind::BadRequest,
                                           "The request names its host more than once.",
                                           "The request carries more than one Host header field"};
inline constexpr RefusalSpec TOKEN_INVALID{"token_invalid", RefusalKind::Unauthorized,
                                           "Invalid local application token.",
                                           "The token guard is on and the request's x-local-app-token is missing or wrong"};
// {port} is a placeholder: whoever raises this must pass a value for "port" to refused(). The API
// description shows it unfilled.
inline constexpr RefusalSpec FOREIGN_HOST{"foreign_host", RefusalKind::Forbidden,
                                          "This service answers only requests addressed to 127.0.0.1:{port} or "
                                          "localhost:{port}.",
                                          "The request's Host is not the service's own loopback address and port"};
inline constexpr RefusalSpec FOREIGN_ORIGIN{"foreign_origin", RefusalKind::Forbidden,
                                            "Requests from this origin may not change anything here.",
                                            "A request that changes state carries an Origin the cross-origin rules "
                                            "do not allow"};
// Not among the answers layer_responses() shares, so a route that can give this 416 has to declare
// it itself, for instance with ResponseDoc::refusal.
inline constexpr RefusalSpec RANGE_OUTSIDE{"range_outside", RefusalKind::RangeNotSatisfiable,
                                           "The requested range lies outside the file.",
                                           "The range starts past the end of the file"};

}  // namespace trovik::http::refusals
