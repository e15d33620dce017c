/*
 * Checks the HTTP client end to end against a local scripted server: `send` returns a response
 * once the head arrives, then `read` or `read_to_end` pull the body. The tests cover status,
 * reason, length and headers, and the exact headers and body that go out. They also cover a
 * time-out applied to each wait, body limits that stop the transfer early, error kinds that never
 * carry the caller's token, redirects, and certificate checks over HTTPS. Each test builds its own
 * server and scripts a response per path before sending.
 */
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit/local_http_server.hpp"
#include "testkit/local_relay.hpp"
#include "testkit/ports.hpp"
#include "testkit/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using pelmo::http::ClientOptions;
using pelmo::http::Error;
using pelmo::http::Request;
using pelmo::testkit::LocalHttpServer;
using pelmo::testkit::ScriptedResponse;
using Framing = ScriptedResponse::Framing;

// Options used by every test: the connect wait is fixed at 2000 ms and only the per-wait time-out
// varies, so a test can shorten it (1000 ms below) without making the connection itself flaky.
ClientOptions quick(std::chrono::milliseconds timeout = 2000ms) {
  ClientOptions options;
  options.connect_timeout = 2000ms;
  options.timeout = timeout;
  return options;
}

// Builds a request with the method and URL only: no headers and no body, which is the case the
// client must send with no Content-Length.
Request get(const std::string& url) { return Request{"GET", url, {}, std::nullopt}; }

// A limit that no body of these tests reaches.
constexpr std::size_t kAnyBody = 64 * 1024 * 1024;

// Reads the body in small steps, each bounded by the client's time-out on its own.
std::expected<std::string, Error> read_in_steps(pelmo::http::Response& response, std::size_t step) {
  std::string all;
  std::string buffer(step, '\0');
  for (;;) {
    auto n = response.read(buffer);
    // A failed read ends the loop at once; the text gathered so far is dropped and only the error
    // is returned.
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes marks the end of the body; any other count is appended and the loop asks
    // again.
    if (*n == 0) return all;
    all.append(buffer.data(), *n);
  }
}

// Deterministic, non-repeating filler so a lost, doubled or reordered block shows up as a
// mismatch.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // Letter index is (7i + i/251) mod 26: i=0 gives 'a', i=1 gives 'h', i=4 gives 'c'. The i/251
  // term shifts the sequence by one letter every 251 bytes, so the text does not simply repeat
  // every 26 bytes.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// One row of the table below: the scripted status, framing and body, plus what the client must
// report. expected_length is empty whenever the head states no length.
struct ResponseCase {
  const char* name;
  int status;
  Framing framing;
  std::string body;
  std::optional<std::uint64_t> expected_length;
  std::string_view expected_reason;
};

TEST(HttpClient, ReportsStatusReasonLengthAndBody) {
  // Over 3 MiB and not a round size, so the last piece and the last read step are both partial.
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  const ResponseCase cases[] = {
      {"stated length", 200, Framing::content_length, "hello", 5, "OK"},
      {"chunked", 200, Framing::chunked, "hello chunks", std::nullopt, "OK"},
      {"until close", 200, Framing::until_close, "to the end", std::nullopt, "OK"},
      {"empty with length", 200, Framing::content_length, "", 0, "OK"},
      {"empty chunked", 200, Framing::chunked, "", std::nullopt, "OK"},
      {"not found", 404, Framing::content_length, "missing", 7, "Not Found"},
      {"server error", 503, Framing::content_length, "", 0, "Service Unavailable"},
      {"no standard phrase", 599, Framing::content_length, "x", 1, ""},
      {"large chunked", 200, Framing::chunked, big, std::nullopt, "OK"},
      {"large stated", 201, Framing::content_length, big, big.size(), "Created"},
  };
  LocalHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse scripted;
    scripted.status = c.status;
    scripted.framing = c.framing;
    scripted.body = c.body;
    // With 100 000-byte pieces the large body arrives in 32 writes, and the 65 536-byte read steps
    // never line up with them.
    scripted.piece_size = 100'000;
    server.set_response("/case", scripted);
    auto response = pelmo::http::send(quick(), get(server.url("/case?x=1")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), c.status);
    // The phrase comes from the status code: 599 has no standard phrase and must give an empty
    // string.
    EXPECT_EQ(response->reason_phrase(), c.expected_reason);
    // Chunked and until-close bodies state no length, so content_length() must be empty for them
    // rather than 0.
    EXPECT_EQ(response->content_length(), c.expected_length);
    auto body = read_in_steps(*response, 65'536);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->size(), c.body.size());
    // Compared with == rather than EXPECT_EQ so a mismatch in a multi-megabyte body does not print
    // both bodies.
    EXPECT_TRUE(*body == c.body);
    // After the end, further reads keep answering 0.
    char one[1];
    auto again = response->read(one);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
  }
}

TEST(HttpClient, ReadToEndReturnsTheWholeBodyAndResponseHeadersAreFound) {
  LocalHttpServer server;
  ScriptedResponse scripted;
  scripted.headers = {{"X-Session-Kind", "relay"}};
  scripted.body = R"({"ok":true})";
  server.set_response("/json", scripted);
  auto response = pelmo::http::send(quick(), get(server.url("/json")));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // The header is registered in mixed case and looked up in lower case, so lookup must ignore
  // case.
  EXPECT_EQ(response->header("x-session-kind"), "relay");
  EXPECT_EQ(response->header("X-Absent"), std::nullopt);
  auto body = response->read_to_end(kAnyBody);
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, R"({"ok":true})");
}

// Three requests: a POST with a header and no body, a PUT with a 7-byte JSON body, and a POST with
// a 2 MiB body and no headers. The server's record of each must show only what the caller set plus
// the client's own Host and Accept.
TEST(HttpClient, SendsOnlyTheCallersHeadersAndBody) {
  LocalHttpServer server;
  server.set_response("/sessions", ScriptedResponse{});
  {
    Request post{"POST", server.url("/sessions"), {{"Authorization", "Bearer secret-token"}}, std::nullopt};
    auto response = pelmo::http::send(quick(), post);
    ASSERT_TRUE(response.has_value()) << response.error().message;
  }
  {
    Request put{"PUT", server.url("/sessions"), {{"Content-Type", "application/json"}}, std::string(R"({"a":1})")};
    auto response = pelmo::http::send(quick(), put);
    ASSERT_TRUE(response.has_value()) << response.error().message;
  }
  {
    Request post{"POST", server.url("/sessions"), {}, std::string(2 * 1024 * 1024, 'z')};
    auto response = pelmo::http::send(quick(), post);
    ASSERT_TRUE(response.has_value()) << response.error().message;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);

  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-token");
  // With no body at all, neither a length nor a transfer encoding may be sent, and the recorded
  // body is empty.
  EXPECT_EQ(seen[0].header("Content-Length"), std::nullopt);
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[0].header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(seen[0].body, "");

  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // The length is the byte count of the body `{"a":1}`, which is 7.
  EXPECT_EQ(seen[1].header("Content-Length"), "7");
  EXPECT_EQ(seen[1].body, R"({"a":1})");

  // A large body goes out at once: no form content type, no "100-continue" round trip.
  EXPECT_EQ(seen[2].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[2].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[2].body.size(), 2u * 1024 * 1024);
  // Names are compared with their exact spelling, so any other header, or one of these in another
  // case, fails the test.
  for (const auto& request : seen) {
    for (const auto& [name, value] : request.headers) {
      EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Authorization" || name == "Content-Type" ||
                  name == "Content-Length")
          << "unexpected header " << name;
    }
  }
}

// Three stalls against a 1000 ms time-out: a head that comes after 2500 ms, a body that stops for
// 2500 ms after 1000 bytes, and a body that keeps flowing. Only the long silences may fail.
TEST(HttpClient, EachWaitHasItsOwnTimeOut) {
  LocalHttpServer server;
  const std::string body = pattern(4000);

  ScriptedResponse late_head;
  late_head.delay_before_head = 2500ms;
  late_head.body = body;
  server.set_response("/late-head", late_head);

  ScriptedResponse stall;
  stall.body = body;
  stall.stall_after = 1000;
  stall.stall_for = 2500ms;
  server.set_response("/stall", stall);

  // Steady: 8 pieces 200 ms apart, longer in all than the time-out but never idle for long.
  ScriptedResponse steady;
  // 4000 bytes in 500-byte pieces is 8 pieces; with 200 ms between them the whole body takes well
  // over 1000 ms, while no single gap gets near it.
  steady.body = body;
  steady.piece_size = 500;
  steady.pause_between_pieces = 200ms;
  server.set_response("/steady", steady);

  {
    auto response = pelmo::http::send(quick(1000ms), get(server.url("/late-head")));
    ASSERT_FALSE(response.has_value());
    // A late head fails inside `send` itself, as a timeout kind whose message says so.
    EXPECT_EQ(response.error().kind, Error::Kind::timeout);
    EXPECT_NE(response.error().message.find("timed out"), std::string::npos) << response.error().message;
  }
  {
    auto response = pelmo::http::send(quick(1000ms), get(server.url("/stall")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    // The first 1000 bytes arrive; a later read then waits 2500 ms and must fail as a timeout, not
    // as a cut-short body.
    auto result = read_in_steps(*response, 256);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::timeout);
  }
  {
    auto response = pelmo::http::send(quick(1000ms), get(server.url("/steady")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto result = read_in_steps(*response, 65'536);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Each 65 536-byte read gets its own 1000 ms, and each is answered within about 200 ms, so the
    // whole body arrives.
    EXPECT_EQ(*result, body);
  }
  {
    // read_to_end is one wait as a whole: the same steady body outlasts it.
    auto response = pelmo::http::send(quick(1000ms), get(server.url("/steady")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto result = response->read_to_end(kAnyBody);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::timeout);
  }
}

// The limit is inclusive: a body of exactly 100 000 bytes is returned whole under every framing,
// and 100 001 bytes is a body error with a fixed message.
TEST(HttpClient, ReadToEndTakesABodyUpToItsLimit) {
  constexpr std::size_t limit = 100'000;
  struct Case {
    const char* name;
    Framing framing;
    std::size_t size;
  };
  const Case cases[] = {
      {"exactly the limit, stated", Framing::content_length, limit},
      {"exactly the limit, chunked", Framing::chunked, limit},
      {"exactly the limit, until close", Framing::until_close, limit},
      {"one byte more, stated", Framing::content_length, limit + 1},
      {"one byte more, chunked", Framing::chunked, limit + 1},
      {"one byte more, until close", Framing::until_close, limit + 1},
  };
  LocalHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse scripted;
    scripted.framing = c.framing;
    scripted.body = pattern(c.size);
    // 30 000-byte pieces put the limit inside the fourth piece (three full pieces then 10 000
    // bytes), so the check cannot rely on piece edges.
    scripted.piece_size = 30'000;
    server.set_response("/case", scripted);
    auto response = pelmo::http::send(quick(), get(server.url("/case")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto body = response->read_to_end(limit);
    if (c.size <= limit) {
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_TRUE(*body == scripted.body);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().kind, Error::Kind::body);
      // The message names the limit in decimal, so changing its wording or format breaks this
      // test.
      EXPECT_EQ(body.error().message, "error reading response body: the body is longer than 100000 bytes");
    }
  }
}

// Two ways a body exceeds the limit: a stated length that is already too large, and a body with no
// stated length that would run to 1 GiB. Both must fail without taking the whole body.
TEST(HttpClient, ABodyOverTheLimitIsNotDownloaded) {
  constexpr std::size_t limit = 100'000;
  // The head states a length over the limit, then nothing comes: the read does not wait for it.
  ScriptedResponse stated;
  stated.body = pattern(limit + 1);
  // No body byte is sent for 60 s, far past the 2000 ms time-out, so only a decision made from the
  // head can give a body error rather than a timeout.
  stated.stall_after = 0;
  stated.stall_for = 60s;
  // 1 GiB without a stated length: the transfer ends just past the limit.
  ScriptedResponse endless;
  endless.framing = Framing::until_close;
  endless.filler_size = std::uint64_t{1} << 30;
  const std::pair<const char*, ScriptedResponse> cases[] = {{"stated length", stated}, {"no end in sight", endless}};
  for (const auto& [name, scripted] : cases) {
    SCOPED_TRACE(name);
    // A fresh server per case, so requests()[0] below is the request of this case.
    LocalHttpServer server;
    server.set_response("/body", scripted);
    auto response = pelmo::http::send(quick(), get(server.url("/body")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto body = response->read_to_end(limit);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, Error::Kind::body) << body.error().message;
    // The response is still held, yet later reads fail the same way and the transfer is over.
    char one[1];
    auto again = response->read(one);
    ASSERT_FALSE(again.has_value());
    // The failure sticks: the next read repeats the first error instead of reading on.
    EXPECT_EQ(again.error().message, body.error().message);
    if (scripted.filler_size > 0) {
      ASSERT_TRUE(server.wait_for_answers(1, 20s));
      // The server must have sent under 1/16 of the 1 GiB filler, i.e. under 64 MiB, which shows
      // the client closed the transfer soon after passing the limit.
      EXPECT_LT(*server.requests()[0].body_bytes_sent, scripted.filler_size / 16);
    }
  }
}

// Each failing URL gets an error of the expected kind with a non-empty message. A connection that
// cannot be made is the connect kind; a malformed URL, a file: URL or a URL without a scheme is
// the request kind.
TEST(HttpClient, FailuresTellTheirKind) {
  struct Case {
    const char* name;
    std::string url;
    Error::Kind kind;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(pelmo::testkit::closed_local_port()) + "/x", Error::Kind::connect},
      {"not a URL", "http://[::1", Error::Kind::request},
      {"file scheme refused", "file:///etc/hostname", Error::Kind::request},
      {"no scheme", "127.0.0.1/x", Error::Kind::request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request{"POST", c.url, {{"Authorization", "Bearer do-not-show"}}, std::nullopt};
    auto response = pelmo::http::send(quick(), request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
    EXPECT_FALSE(response.error().message.empty());
    // The Authorization value must never be echoed into an error message.
    EXPECT_EQ(response.error().message.find("do-not-show"), std::string::npos);
  }
}

TEST(HttpClient, ABodyCutShortIsABodyError) {
  LocalHttpServer server;
  ScriptedResponse cut;
  cut.body = pattern(10'000);
  // The head states 10 000 bytes but the connection closes after 3000, so the early end must count
  // as a body error rather than a normal end.
  cut.close_after = 3000;
  server.set_response("/cut", cut);
  auto response = pelmo::http::send(quick(), get(server.url("/cut")));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->content_length(), 10'000u);
  auto result = read_in_steps(*response, 1024);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::body);
}

// A 302 to /target is followed to the final 200 by default. With follow_redirects off the 302 is
// returned with its Location and its own body. A 301 that points to itself ends in a request-kind
// error rather than looping.
TEST(HttpClient, RedirectsAreFollowedUnlessTurnedOff) {
  LocalHttpServer server;
  ScriptedResponse moved;
  moved.status = 302;
  moved.headers = {{"Location", "/target"}};
  moved.body = "moved";
  server.set_response("/start", moved);
  ScriptedResponse target;
  target.body = "arrived";
  server.set_response("/target", target);
  ScriptedResponse loop;
  loop.status = 301;
  loop.headers = {{"Location", "/loop"}};
  server.set_response("/loop", loop);

  auto followed = pelmo::http::send(quick(), get(server.url("/start")));
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->read_to_end(kAnyBody).value_or("<error>"), "arrived");

  ClientOptions manual = quick();
  manual.follow_redirects = false;
  auto kept = pelmo::http::send(manual, get(server.url("/start")));
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status(), 302);
  EXPECT_EQ(kept->header("location"), "/target");
  EXPECT_EQ(kept->read_to_end(kAnyBody).value_or("<error>"), "moved");

  auto endless = pelmo::http::send(quick(), get(server.url("/loop")));
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().kind, Error::Kind::request);
}

// Each case makes its own certificates for the given names and addresses and serves HTTPS with
// them. The client trusts the matching authority, an unrelated authority, or only the system
// roots. Only a known authority together with a matching name may connect.
TEST(HttpClient, HttpsChecksTheServersCertificateAndName) {
  enum class Trust { test_authority, another_authority, system_roots };
  struct Case {
    const char* name;
    std::vector<std::string> dns_names, ips;
    Trust trust;
    bool works;
  };
  const Case cases[] = {
      {"signed by the trusted authority", {"localhost"}, {"127.0.0.1"}, Trust::test_authority, true},
      {"an unknown root", {"localhost"}, {"127.0.0.1"}, Trust::another_authority, false},
      {"not among the system's roots", {"localhost"}, {"127.0.0.1"}, Trust::system_roots, false},
      {"a certificate for another name", {"other.example"}, {"10.9.9.9"}, Trust::test_authority, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "another authority" case relies on each call producing a distinct authority, so the
    // second call below gives a root that did not sign this server's certificate.
    const auto certificates = pelmo::testkit::make_test_certificates(c.dns_names, c.ips);
    // The relay's session endpoint is the HTTPS server: it answers any plain request.
    pelmo::testkit::LocalRelay server({.tls = certificates});
    ::testkit::TempDir dir;
    ClientOptions options = quick();
    // Without ca_file the client falls back to the system roots, which do not hold the test
    // authority.
    if (c.trust != Trust::system_roots) {
      options.ca_file = (dir.path() / "roots.pem").string();
      std::ofstream(options.ca_file) << (c.trust == Trust::test_authority
                                             ? certificates.authority_pem
                                             : pelmo::testkit::make_test_certificates(c.dns_names, c.ips).authority_pem);
    }
    Request request{"POST", server.base_url() + "/sessions", {{"Authorization", "Bearer tok-1"}}, std::nullopt};
    auto response = pelmo::http::send(options, request);
    EXPECT_EQ(response.has_value(), c.works) << (response ? "status " + std::to_string(response->status())
                                                           : response.error().message);
    if (response) {
      EXPECT_EQ(response->status(), 200);
    } else {
      // Every trust or name failure is reported as the connect kind, not as a request or body
      // error.
      EXPECT_EQ(response.error().kind, Error::Kind::connect) << response.error().message;
    }
    // Nothing, the token least of all, reaches a server that was not verified.
    EXPECT_EQ(server.session_requests().size(), c.works ? 1u : 0u);
  }
}

// Codes without a standard phrase, including 0, 299, 600 and negative values, map to an empty
// string.
TEST(HttpClient, StandardReasonPhrases) {
  const std::pair<long, std::string_view> cases[] = {
      {200, "OK"}, {204, "No Content"}, {301, "Moved Permanently"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {0, ""}, {299, ""}, {600, ""}, {-1, ""},
  };
  for (const auto& [status, phrase] : cases) {
    EXPECT_EQ(pelmo::http::standard_reason_phrase(status), phrase) << status;
  }
}

}  // namespace
