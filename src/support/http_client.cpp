/*
 * A blocking HTTP client over libcurl's multi interface. send starts the transfer and drives it
 * only until the final response head is in, then returns a Response that owns the transfer. read
 * and read_to_end then pull the body, each driving curl until bytes arrive. on_body copies body
 * bytes straight into the waiting read's buffer and holds the overflow in `pending`; once that
 * fills, the transfer pauses until the next read. Impl is the state the curl callbacks share with
 * the reads, and it lives on the heap so the address given to curl stays valid when the Response
 * moves.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace pelmo::http {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes that arrived while no read was waiting are kept up to this much; beyond it the
// transfer is paused until the caller reads.
constexpr std::size_t pending_limit = 256 * 1024;
// Passed to libcurl as CURLOPT_BUFFERSIZE, its receive buffer size.
constexpr long receive_buffer_size = 128 * 1024;

// curl_global_init must run once before any handle is made. call_once makes concurrent first sends
// wait for it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips spaces and tabs at the front, and CR and LF too at the back, because curl hands over
// header lines with their line ending.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// `body` separates a failure while reading the body from one before the response head: any
// unlisted code maps to body or request accordingly. Timeouts and the listed resolve, connect and
// TLS codes keep their kind either way.
Error::Kind kind_of(CURLcode code, bool body) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return Error::Kind::connect;
    default:
      return body ? Error::Kind::body : Error::Kind::request;
  }
}

}  // namespace

struct Response::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::optional<std::string> body;  // kept alive for the transfer
  // curl fills this through CURLOPT_ERRORBUFFER, and detail prefers it over the generic text for
  // the code.
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Head of the response currently arriving (a redirect or an interim answer starts a new one).
  std::vector<std::pair<std::string, std::string>> headers;
  // Set only by on_header at the end of a final head, and send waits for it.
  bool head_complete = false;
  bool follow_redirects = true;
  std::chrono::milliseconds timeout{30'000};
  // Holds the final head's code, and stays 0 until then.
  long status = 0;
  std::optional<std::uint64_t> length;

  // Body bytes: copied straight into the waiting read's buffer, the rest kept in `pending`.
  std::span<char> target;
  std::size_t target_filled = 0;
  std::string pending;
  std::size_t pending_offset = 0;
  // Set when on_body refused a piece; read_until resumes the transfer before it waits.
  bool paused = false;

  // `done` marks that the transfer ended, whether it finished, failed or was abandoned; `result`
  // then says how.
  bool done = false;
  CURLcode result = CURLE_OK;

  // The easy handle leaves the multi handle before either is cleaned up. The header list is freed
  // last, after the easy handle that refers to it.
  ~Impl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // Counts the bytes of `pending` not yet read; those before pending_offset were already handed
  // out.
  std::size_t pending_size() const { return pending.size() - pending_offset; }

  // Called for each header line, including status lines and the blank line that ends each head.
  // Returning the full size lets curl continue.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * count);
    std::string_view content = trim_blanks(line);
    // A blank line ends a head. A 1xx answer, or a 3xx with Location when redirects are followed,
    // is followed by another head, so only any other code becomes the status. For example, a 301
    // with Location followed by a 200 leaves status 200 and the 200's headers.
    if (content.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code >= 100 && code < 200;
      bool redirected = self->follow_redirects && code >= 300 && code < 400 && self->header("location").has_value();
      if (!interim && !redirected) {
        self->status = code;
        self->head_complete = true;
        curl_off_t stated = -1;
        // curl reports -1 when the length is unknown, and only a known length is kept.
        if (curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated) == CURLE_OK && stated >= 0) {
          self->length = static_cast<std::uint64_t>(stated);
        }
      }
      return size * count;
    }
    // Each head starts with a status line, so the headers of a redirect or a 100 Continue are
    // dropped.
    if (content.starts_with("HTTP/")) {
      self->headers.clear();  // a new head begins
      return size * count;
    }
    // Lines without a colon are ignored. Names and values are trimmed, and a name may occur more
    // than once.
    auto colon = content.find(':');
    if (colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(trim_blanks(content.substr(0, colon))),
                                 std::string(trim_blanks(content.substr(colon + 1))));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::size_t n = size * count;
    std::size_t room = self->target.size() - self->target_filled;
    // Pauses only when no read waits and pending_limit bytes are already held. A piece that
    // arrives below the limit is kept whole, so pending can pass the limit by up to one piece.
    if (room == 0 && self->pending_size() >= pending_limit) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once the caller reads
    }
    std::size_t direct = std::min(room, n);
    if (direct > 0) {
      std::memcpy(self->target.data() + self->target_filled, data, direct);
      self->target_filled += direct;
    }
    if (direct < n) {
      // When pending was read to its end but not reset, it starts over instead of growing.
      if (self->pending_offset > 0 && self->pending_offset == self->pending.size()) {
        self->pending.clear();
        self->pending_offset = 0;
      }
      self->pending.append(data + direct, n - direct);
    }
    return n;
  }

  // Gives the first matching header, with names compared case-insensitively in ASCII.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
  }

  std::string detail() const {
    if (error_buffer[0] != '\0') return std::string(trim_blanks(error_buffer));
    return curl_easy_strerror(result);
  }

  Error failure(bool in_body) const {
    Error::Kind kind = kind_of(result, in_body);
    // A timeout gets a fixed text; any other failure uses curl's detail.
    std::string what = kind == Error::Kind::timeout ? std::string("operation timed out") : detail();
    if (in_body) return Error{kind, "error reading response body: " + what};
    return Error{kind, "error sending request for url (" + url + "): " + what};
  }

  // Ends the transfer before the body's end because the body is longer than `limit`: the
  // connection goes, what was held back is dropped, and every later read fails the same way.
  Error abandon_longer_than(std::size_t limit) {
    curl_multi_remove_handle(multi, easy);
    done = true;
    result = CURLE_FILESIZE_EXCEEDED;
    std::snprintf(error_buffer, sizeof error_buffer, "the body is longer than %zu bytes", limit);
    // Swapping with an empty string frees the held bytes, which clear would leave allocated.
    std::string().swap(pending);
    pending_offset = 0;
    paused = false;
    return failure(true);
  }

  Error timed_out(bool in_body) const {
    if (in_body) return Error{Error::Kind::timeout, "error reading response body: operation timed out"};
    return Error{Error::Kind::timeout, "error sending request for url (" + url + "): operation timed out"};
  }

  // Drives the transfer until `ready` holds, the transfer ends, or the deadline passes.
  // Returns false on the deadline.
  template <typename Ready>
  bool drive(Clock::time_point deadline, Ready ready) {
    while (!ready() && !done) {
      int running = 0;
      // perform does what it can without blocking. An error at the multi level ends the transfer,
      // with CURLE_OUT_OF_MEMORY as its code and the multi error's text in error_buffer.
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_OUT_OF_MEMORY;
        std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      // Drains every queued message, and only this handle's completion sets done and the result.
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          done = true;
          result = message->data.result;
        }
      }
      if (ready() || done) break;
      auto now = Clock::now();
      if (now >= deadline) return false;
      // Waits at most a second, with one millisecond added so the poll does not wake just short of
      // the deadline: 250.4 ms left truncates to 250 and becomes 251.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)), nullptr);
    }
    return true;
  }

  std::expected<std::size_t, Error> read_until(std::span<char> buffer, Clock::time_point deadline) {
    if (buffer.empty()) return 0;
    // Held-back bytes are served first, without touching the transfer. The transfer's end or error
    // shows only once none are left.
    if (pending_size() > 0) {
      std::size_t n = std::min(buffer.size(), pending_size());
      std::memcpy(buffer.data(), pending.data() + pending_offset, n);
      pending_offset += n;
      if (pending_offset == pending.size()) {
        pending.clear();
        pending_offset = 0;
      }
      return n;
    }
    // With nothing held and the transfer over, the read gives 0 for the body's end, or else the
    // stored failure, each time it is asked.
    if (done) {
      if (result != CURLE_OK) return std::unexpected(failure(true));
      return 0;
    }
    // on_body fills this buffer directly while drive runs. Clearing target afterwards sends any
    // later bytes to pending.
    target = buffer;
    target_filled = 0;
    if (paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);  // may deliver the held-back bytes at once
    }
    // Returns as soon as any byte has arrived, which may be fewer bytes than the buffer holds.
    bool in_time = drive(deadline, [this] { return target_filled > 0; });
    std::size_t got = target_filled;
    target = {};
    target_filled = 0;
    // Bytes that arrived count even when the deadline passed or the transfer failed, and a failure
    // shows on a later read.
    if (got > 0) return got;
    if (!in_time) return std::unexpected(timed_out(true));
    if (result != CURLE_OK) return std::unexpected(failure(true));
    return 0;
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return impl_->status; }

std::string_view Response::reason_phrase() const { return standard_reason_phrase(impl_->status); }

std::optional<std::uint64_t> Response::content_length() const { return impl_->length; }

std::optional<std::string> Response::header(std::string_view name) const { return impl_->header(name); }

std::expected<std::size_t, Error> Response::read(std::span<char> buffer) {
  // Each call gets a fresh deadline of the full timeout, so a long download times out only when a
  // single read waits that long.
  return impl_->read_until(buffer, Clock::now() + impl_->timeout);
}

std::expected<std::string, Error> Response::read_to_end(std::size_t limit) {
  // Unlike read, one deadline covers the whole body. A stated length over `limit` is refused
  // before any body is read.
  auto deadline = Clock::now() + impl_->timeout;
  if (impl_->length && *impl_->length > limit) return std::unexpected(impl_->abandon_longer_than(limit));
  std::string all;
  char chunk[16 * 1024];
  for (;;) {
    auto n = impl_->read_until(chunk, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return all;
    // all.size() never exceeds limit, so the subtraction cannot underflow. With a 1,048,576-byte
    // limit and 1,048,000 bytes held, 576 bytes remain, so a 1,000-byte chunk abandons the
    // transfer.
    if (*n > limit - all.size()) return std::unexpected(impl_->abandon_longer_than(limit));
    all.append(chunk, *n);
  }
}

std::expected<Response, Error> send(const ClientOptions& options, const Request& request) {
  global_init_once();
  // libcurl would guess a scheme for a URL without one; only an explicit http or https URL is taken.
  std::string_view url = request.url;
  auto has_scheme = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && ascii_iequals(url.substr(0, scheme.size()), scheme);
  };
  if (!has_scheme("http://") && !has_scheme("https://")) {
    return std::unexpected(
        Error{Error::Kind::request, "error sending request for url (" + request.url + "): URL scheme is not http or https"});
  }
  auto impl = std::make_unique<Response::Impl>();
  impl->url = request.url;
  impl->follow_redirects = options.follow_redirects;
  impl->timeout = options.timeout;
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  // Handles already made are released by Impl's destructor when impl goes out of scope.
  if (impl->multi == nullptr || impl->easy == nullptr) {
    return std::unexpected(Error{Error::Kind::request, "failed to build the HTTP client"});
  }
  CURL* easy = impl->easy;
  // curl keeps pointers into Impl (the error buffer and the callback data), and they hold for as
  // long as the heap-allocated Impl lives, even as the Response moves.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl->error_buffer);
  // NOSIGNAL keeps curl from using signals for its timeouts, which matters when it runs on several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Allows only http and https, for the first URL and for every redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // The connect timeout is separate from options.timeout, which bounds each wait for the head or
  // for body bytes.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_size);
  // Headers of a proxy's CONNECT answer are not passed to on_header.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl.get());
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "content-type")) has_content_type = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;  // "Name;" sends an empty value
    impl->header_list = curl_slist_append(impl->header_list, line.c_str());
  }
  // GET and HEAD use curl's own switches; any other method is sent as given.
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // POSTFIELDS does not copy the data, so the body is held in Impl for as long as the transfer
    // lives.
    impl->body = request.body;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, impl->body->data());
    // Setting POSTFIELDS makes the request a POST, and the custom method restores the requested
    // one, such as PUT.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Only the caller's own headers: no form content type, no "Expect: 100-continue" round trip.
    if (!has_content_type) impl->header_list = curl_slist_append(impl->header_list, "Content-Type:");
    impl->header_list = curl_slist_append(impl->header_list, "Expect:");
  }
  if (impl->header_list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl->header_list);

  if (curl_multi_add_handle(impl->multi, easy) != CURLM_OK) {
    return std::unexpected(Error{Error::Kind::request, "failed to build the HTTP client"});
  }
  // The head must arrive within options.timeout; the body's reads get deadlines of their own.
  auto deadline = Clock::now() + options.timeout;
  Response::Impl& state = *impl;
  bool in_time = state.drive(deadline, [&state] { return state.head_complete; });
  // Without a final head, the cause is the deadline, a curl failure, or a transfer that ended
  // cleanly without one.
  if (!state.head_complete) {
    if (!in_time) return std::unexpected(state.timed_out(false));
    if (state.result != CURLE_OK) return std::unexpected(state.failure(false));
    return std::unexpected(Error{Error::Kind::request, "error sending request for url (" + state.url +
                                                           "): the connection closed before a response"});
  }
  return Response(std::move(impl));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // ranges::equal also requires equal lengths. Only A to Z are folded; other bytes compare as they
  // are.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view standard_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An unlisted code gives an empty phrase, and callers such as status_text then leave the
    // phrase out.
    default: return "";
  }
}

}  // namespace pelmo::http
