#include "commands/codex_config_proxy/relay_session.hpp"

#include <nlohmann/json.hpp>

#include "pelmo/deployment.hpp"
#include "support/http_client.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace pelmo::proxy {
namespace {

// ---- the strict reader of a session answer --------------------------------------------------
//
// nlohmann's SAX interface hands over each key and value as the parser meets it (its DOM would
// fold a repeated key into one). The reader checks the records' shapes as they come and keeps
// only their fields: a value under a key that is not a field is counted through, never stored,
// so neither its size nor its depth costs memory or stack, and the first breach ends the parse.

using Failure = std::unexpected<std::string>;

constexpr std::array<std::string_view, 5> kAnswerFields = {"sessionId", "token", "expiresAt", "relayUrl", "rules"};
constexpr std::array<std::string_view, 4> kRulesFields = {"version", "exactHosts", "suffixHosts", "allowedPorts"};

class SessionReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RelaySessionResponse answer;
  std::string error;  // why the answer is refused

  bool null() override { return other_value(); }
  bool boolean(bool) override { return other_value(); }
  // Only numbers written with a minus sign come here, "-0" included: none is a port.
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t value) override {
    const Slot slot = next_slot();
    if (slot.expect == Expect::skipped) return true;
    if (slot.expect != Expect::port || value > 65535) return refuse(slot);
    answer.rules.allowedPorts.push_back(static_cast<std::uint16_t>(value));
    return true;
  }
  // A fraction or an exponent makes a float, which no field accepts.
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool string(string_t& value) override {
    const Slot slot = next_slot();
    switch (slot.expect) {
      case Expect::skipped: return true;
      case Expect::text: *slot.text = std::move(value); return true;
      case Expect::host: slot.hosts->push_back(std::move(value)); return true;
      default: return refuse(slot);
    }
  }
  bool binary(binary_t&) override { return other_value(); }
  bool start_object(std::size_t) override { return begin(false); }
  bool start_array(std::size_t) override { return begin(true); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    // Every object that is not skipped is a record in its object form.
    Open& record = open_.back();
    const auto names = fields(record.what);
    const auto found = std::ranges::find(names, name);
    record.field = found == names.end() ? kSkip : static_cast<std::size_t>(found - names.begin());
    if (record.field == kSkip) return true;
    if (record.seen[record.field]) return fail("duplicate field `" + name + "`");
    record.seen[record.field] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  // What the value that begins now must be.
  enum class Expect { skipped, answer, rules, text, hosts, host, ports, port, too_many };
  struct Slot {
    Expect expect;
    std::string_view name = {};                 // for the error
    std::string* text = nullptr;                // text
    std::vector<std::string>* hosts = nullptr;  // hosts, host
  };
  // An open record (answer or rules, in either form) or list (hosts or ports).
  struct Open {
    Expect what;
    bool array;  // a record in its array form, or a list
    std::string_view name = {};
    std::vector<std::string>* hosts = nullptr;
    std::size_t values = 0;  // values met so far in the array form
    std::size_t field = 0;   // object form: the field of the value that comes next
    std::array<bool, kAnswerFields.size()> seen{};  // object form
  };
  static constexpr std::size_t kSkip = SIZE_MAX;

  static std::span<const std::string_view> fields(Expect record) {
    if (record == Expect::answer) return kAnswerFields;
    return kRulesFields;
  }
  // The answer needs all its fields; the rules only `version`, the lists defaulting to empty.
  static std::size_t required(Expect record) { return record == Expect::answer ? kAnswerFields.size() : 1; }

  Slot field_slot(Expect record, std::size_t index) {
    if (record == Expect::answer) {
      const std::array<std::string*, 4> texts = {&answer.sessionId, &answer.token, &answer.expiresAt, &answer.relayUrl};
      if (index < texts.size()) return {Expect::text, kAnswerFields[index], texts[index]};
      return {Expect::rules, "`rules`"};
    }
    switch (index) {
      case 0: return {Expect::text, kRulesFields[0], &answer.rules.version};
      case 1: return {Expect::hosts, kRulesFields[1], nullptr, &answer.rules.exactHosts};
      case 2: return {Expect::hosts, kRulesFields[2], nullptr, &answer.rules.suffixHosts};
      default: return {Expect::ports, kRulesFields[3]};
    }
  }

  Slot next_slot() {
    if (skipping_ > 0) return {Expect::skipped};
    if (open_.empty()) return {Expect::answer, "the answer"};
    Open& top = open_.back();
    if (top.what == Expect::hosts) return {Expect::host, top.name, nullptr, top.hosts};
    if (top.what == Expect::ports) return {Expect::port, top.name};
    std::size_t index = top.field;
    if (top.array) {
      index = top.values++;
      if (index == fields(top.what).size()) return {Expect::too_many, top.what == Expect::answer ? "the answer" : "`rules`"};
    }
    if (index == kSkip) return {Expect::skipped};
    return field_slot(top.what, index);
  }

  bool begin(bool array) {
    const Slot slot = next_slot();
    switch (slot.expect) {
      case Expect::skipped:
        ++skipping_;
        return true;
      case Expect::answer:
      case Expect::rules:
        open_.push_back({slot.expect, array});
        return true;
      case Expect::hosts:
      case Expect::ports:
        if (!array) return refuse(slot);
        open_.push_back({slot.expect, true, slot.name, slot.hosts});
        return true;
      default:
        return refuse(slot);
    }
  }

  bool end() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    const Open closed = open_.back();
    open_.pop_back();
    if (closed.what != Expect::answer && closed.what != Expect::rules) return true;
    if (closed.array) {
      if (closed.values >= required(closed.what)) return true;
      return fail("array holds " + std::to_string(closed.values) + " values, too few");
    }
    for (std::size_t i = 0; i < required(closed.what); ++i) {
      if (!closed.seen[i]) return fail("missing field `" + std::string(fields(closed.what)[i]) + "`");
    }
    return true;
  }

  bool other_value() {
    const Slot slot = next_slot();
    return slot.expect == Expect::skipped || refuse(slot);
  }

  bool refuse(const Slot& slot) {
    const std::string name(slot.name);
    switch (slot.expect) {
      case Expect::answer:
      case Expect::rules: return fail(name + " must be an object or an array");
      case Expect::too_many: return fail(name + " holds too many values");
      case Expect::text: return fail("`" + name + "` must be a string");
      case Expect::hosts: return fail("`" + name + "` must be an array of strings");
      case Expect::host: return fail("`" + name + "` holds a value that is not a string");
      case Expect::ports: return fail("`" + name + "` must be an array of ports");
      default: return fail("`" + name + "` holds a value that is not a port number");
    }
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  std::vector<Open> open_;     // the answer, its rules and one of their lists at most
  std::size_t skipping_ = 0;  // depth inside a value that is skipped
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
  SessionReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
  // The parser refuses anything after the one value.
  if (!parsed) return Failure(reader.error.empty() ? "invalid JSON" : reader.error);
  return std::move(reader.answer);
}

}  // namespace pelmo::proxy
