#include "commands/codex_config_proxy/relay_session.hpp"

#include <nlohmann/json.hpp>

#include "pelmo/deployment.hpp"
#include "support/http_client.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace pelmo::proxy {
namespace {

// ---- the strict reader of a session answer --------------------------------------------------
//
// nlohmann's SAX interface turns the body into a flat list of tokens (its DOM would fold a
// repeated key into one); a reader over that list then checks the records' shapes. The flat list
// keeps deep nesting inside skipped values from costing stack.

struct Token {
  enum class Kind { begin_object, key, end_object, begin_array, end_array, string, unsigned_number, other };
  Kind kind;
  std::string text;         // key or string
  std::uint64_t number = 0;  // unsigned_number
};

class Tokenizer final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Token> tokens;

  bool null() override { return push(Token::Kind::other); }
  bool boolean(bool) override { return push(Token::Kind::other); }
  // Only numbers written with a minus sign come here, "-0" included: none is a port.
  bool number_integer(number_integer_t) override { return push(Token::Kind::other); }
  bool number_unsigned(number_unsigned_t value) override { return push(Token::Kind::unsigned_number, {}, value); }
  // A fraction or an exponent makes a float, which no field accepts.
  bool number_float(number_float_t, const string_t&) override { return push(Token::Kind::other); }
  bool string(string_t& value) override { return push(Token::Kind::string, std::move(value)); }
  bool binary(binary_t&) override { return push(Token::Kind::other); }
  bool start_object(std::size_t) override { return push(Token::Kind::begin_object); }
  bool key(string_t& value) override { return push(Token::Kind::key, std::move(value)); }
  bool end_object() override { return push(Token::Kind::end_object); }
  bool start_array(std::size_t) override { return push(Token::Kind::begin_array); }
  bool end_array() override { return push(Token::Kind::end_array); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    message = error.what();
    return false;
  }

  std::string message;

 private:
  bool push(Token::Kind kind, std::string text = {}, std::uint64_t number = 0) {
    tokens.push_back(Token{kind, std::move(text), number});
    return true;
  }
};

using Failure = std::unexpected<std::string>;

class Reader {
 public:
  explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::expected<RelaySessionResponse, std::string> response() {
    RelaySessionResponse out;
    std::array<std::string*, 4> texts = {&out.sessionId, &out.token, &out.expiresAt, &out.relayUrl};
    static constexpr std::array<std::string_view, 5> names = {"sessionId", "token", "expiresAt", "relayUrl", "rules"};
    const auto field = [&](std::size_t index) -> std::expected<void, std::string> {
      if (index < texts.size()) return string_into(*texts[index], names[index]);
      auto rules_read = rules();
      if (!rules_read) return Failure(rules_read.error());
      out.rules = std::move(*rules_read);
      return {};
    };
    auto read = fields(names, names.size(), field);
    if (!read) return Failure(read.error());
    return out;
  }

 private:
  std::expected<RelayRules, std::string> rules() {
    RelayRules out;
    static constexpr std::array<std::string_view, 4> names = {"version", "exactHosts", "suffixHosts", "allowedPorts"};
    const auto field = [&](std::size_t index) -> std::expected<void, std::string> {
      switch (index) {
        case 0: return string_into(out.version, names[0]);
        case 1: return strings_into(out.exactHosts, names[1]);
        case 2: return strings_into(out.suffixHosts, names[2]);
        default: return ports_into(out.allowedPorts);
      }
    };
    auto read = fields(names, 1, field);
    if (!read) return Failure(read.error());
    return out;
  }

  // A record as an object (fields by name, others skipped, each field at most once) or as an
  // array of its field values in order, of which the first `required` must be there.
  template <std::size_t N, typename Field>
  std::expected<void, std::string> fields(const std::array<std::string_view, N>& names, std::size_t required, Field&& field) {
    std::array<bool, N> seen{};
    const Token* t = next();
    if (t && t->kind == Token::Kind::begin_array) {
      for (std::size_t i = 0;; ++i) {
        if (peek(Token::Kind::end_array)) {
          ++pos_;
          if (i < required) return Failure("array holds " + std::to_string(i) + " values, too few");
          return {};
        }
        if (i == N) return Failure("array holds more than " + std::to_string(N) + " values");
        auto read = field(i);
        if (!read) return read;
      }
    }
    if (!t || t->kind != Token::Kind::begin_object) return Failure("expected an object or an array");
    for (;;) {
      const Token* k = next();
      if (!k) return Failure("unexpected end");
      if (k->kind == Token::Kind::end_object) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == k->text) index = i;
      }
      if (index == N) {
        skip_value();
        continue;
      }
      if (seen[index]) return Failure("duplicate field `" + k->text + "`");
      seen[index] = true;
      auto read = field(index);
      if (!read) return read;
    }
    for (std::size_t i = 0; i < required; ++i) {
      if (!seen[i]) return Failure("missing field `" + std::string(names[i]) + "`");
    }
    return {};
  }

  std::expected<void, std::string> string_into(std::string& out, std::string_view name) {
    const Token* t = next();
    if (!t || t->kind != Token::Kind::string) return Failure("`" + std::string(name) + "` must be a string");
    out = t->text;
    return {};
  }

  std::expected<void, std::string> strings_into(std::vector<std::string>& out, std::string_view name) {
    if (!peek(Token::Kind::begin_array)) return Failure("`" + std::string(name) + "` must be an array of strings");
    ++pos_;
    while (!peek(Token::Kind::end_array)) {
      auto read = string_into(out.emplace_back(), name);
      if (!read) return read;
    }
    ++pos_;
    return {};
  }

  std::expected<void, std::string> ports_into(std::vector<std::uint16_t>& out) {
    if (!peek(Token::Kind::begin_array)) return Failure("`allowedPorts` must be an array of ports");
    ++pos_;
    while (!peek(Token::Kind::end_array)) {
      const Token* t = next();
      if (!t || t->kind != Token::Kind::unsigned_number || t->number > 65535) {
        return Failure("`allowedPorts` holds a value that is not a port number");
      }
      out.push_back(static_cast<std::uint16_t>(t->number));
    }
    ++pos_;
    return {};
  }

  // Skips one complete value, however deeply nested.
  void skip_value() {
    std::size_t depth = 0;
    do {
      const Token* t = next();
      if (!t) return;
      if (t->kind == Token::Kind::begin_object || t->kind == Token::Kind::begin_array) ++depth;
      if (t->kind == Token::Kind::end_object || t->kind == Token::Kind::end_array) --depth;
    } while (depth > 0);
  }

  const Token* next() { return pos_ < tokens_.size() ? &tokens_[pos_++] : nullptr; }
  bool peek(Token::Kind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kSessionsPath = "/assistant/codex-config-proxy/sessions";
constexpr std::chrono::milliseconds kRelayWait{10'000};
// A session answer is a few hundred bytes; a longer one than this is a body that cannot be read.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

constexpr std::string_view kTimedOut = "连接超时，请检查网络或关闭代理/VPN后重试";
constexpr std::string_view kCannotConnect = "无法连接汉化服务（DNS或网络不通），请检查网络或关闭代理/VPN后重试";
constexpr std::string_view kNetworkFailed = "网络异常，请检查网络连接后重试";
constexpr std::string_view kUnauthorised = "汉化服务认证失败，请重新登录后再试";
constexpr std::string_view kUnavailable = "汉化服务暂时不可用，请稍后重试";
constexpr std::string_view kBodyFailed = "汉化服务响应异常";
constexpr std::string_view kBadAnswer = "汉化服务返回数据异常";

// A header value cannot carry control characters other than tab.
bool fits_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::string request_failure(const http::Error& error) {
  switch (error.kind) {
    case http::Error::Kind::timeout: return std::string(kTimedOut);
    case http::Error::Kind::connect: return std::string(kCannotConnect);
    default: return std::string(kNetworkFailed);
  }
}

}  // namespace

std::expected<std::string, std::string> normalize_relay_base_url(const std::optional<std::string>& relayBaseUrl) {
  std::string_view text = relayBaseUrl ? text::trim(*relayBaseUrl) : std::string_view();
  if (text.empty()) text = deployment::relay_base_url;
  auto parsed = url::parse(text);
  if (!parsed) return Failure(std::move(parsed.error()));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return Failure("relay base URL must use http or https");
  std::string href = parsed->href();
  while (href.ends_with('/')) href.pop_back();
  return href;
}

std::expected<std::string, std::string> relay_sessions_url(std::string_view base) {
  auto parsed_base = url::parse(base);
  if (!parsed_base) return Failure(std::move(parsed_base.error()));
  auto sessions = url::parse(kSessionsPath, &*parsed_base);
  if (!sessions) return Failure(std::move(sessions.error()));
  return sessions->href();
}

std::expected<RelaySessionResponse, std::string> create_relay_session(std::string_view base, std::string_view token) {
  return detail::create_relay_session(base, token, kRelayWait);
}

std::expected<RelaySessionResponse, std::string> detail::create_relay_session(std::string_view base, std::string_view token,
                                                                              std::chrono::milliseconds wait) {
  const std::string_view trimmed = text::trim(token);
  if (trimmed.empty()) return Failure("assistant session token is required");
  auto sessions_url = relay_sessions_url(base);
  if (!sessions_url) return Failure(std::move(sessions_url.error()));
  // The header could not be built: the request fails before anything is sent.
  if (!fits_header_value(trimmed)) return Failure(std::string(kNetworkFailed));

  http::ClientOptions options;
  options.timeout = wait;
  http::Request request;
  request.method = "POST";
  request.url = std::move(*sessions_url);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(trimmed));
  auto response = http::send(options, request);
  if (!response) return Failure(request_failure(response.error()));

  const long status = response->status();
  if (status == 401 || status == 403) return Failure(std::string(kUnauthorised));
  if (status >= 500) return Failure(std::string(kUnavailable));
  if (status < 200 || status > 299) return Failure("汉化服务异常 (HTTP " + std::to_string(status) + ")，请稍后重试");
  auto body = response->read_to_end(kAnswerLimit);
  if (!body) return Failure(std::string(kBodyFailed));
  auto answer = read_relay_session_response(*body);
  if (!answer) return Failure(std::string(kBadAnswer));
  return answer;
}

std::expected<RelaySessionResponse, std::string> read_relay_session_response(std::string_view body) {
  // The JSON reader would skip a byte-order mark; only JSON white space may precede the value.
  if (body.starts_with("\xEF\xBB\xBF")) return Failure("text before the JSON value");
  Tokenizer tokenizer;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body, &tokenizer, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
  if (!parsed) return Failure(tokenizer.message.empty() ? "invalid JSON" : tokenizer.message);
  // The parser has already refused anything after the one value.
  return Reader(std::move(tokenizer.tokens)).response();
}

}  // namespace pelmo::proxy
