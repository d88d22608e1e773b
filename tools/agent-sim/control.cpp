// The line-based control language of agent-sim (see README.md).

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "agent_sim.hpp"

namespace agent_sim {
namespace {

using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;

// Skips the whitespace after the words already read and returns everything left on the line, inner
// spaces included, so JSON or body text with spaces stays whole; it is empty when nothing is left.
std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

template <class Message>
std::expected<Message, std::string> from_json(const std::string& json) {
  Message message;
  auto status = JsonStringToMessage(json, &message);
  // A JSON parse failure becomes the error text that control() returns after "error: ".
  if (!status.ok()) return std::unexpected(status.ToString());
  return message;
}

template <class Message>
std::string to_json(const Message& message) {
  std::string json;
  (void)MessageToJsonString(message, &json);
  return json;
}

// Only the exact lowercase words are accepted; on any other word `value` is left untouched and the
// caller reports the error.
bool parse_bool(const std::string& word, bool& value) {
  if (word == "true") return value = true, true;
  if (word == "false") return value = false, true;
  return false;
}

std::optional<RequestKind> parse_kind(const std::string& word) {
  if (word == "identify") return RequestKind::Identify;
  if (word == "login") return RequestKind::Login;
  if (word == "sign-out") return RequestKind::SignOut;
  if (word == "other") return RequestKind::Other;
  return std::nullopt;
}

// Converts pairs of hex digits to bytes. An odd length fails before the loop runs. A pair fails if
// std::stoi does not consume both characters or throws. The loop stops at the first bad pair, so
// `ok` must be checked. An empty string gives ok and an empty result, so "hex" with nothing after
// it scripts an empty raw frame.
std::string from_hex(const std::string& hex, bool& ok) {
  std::string out;
  ok = hex.size() % 2 == 0;
  for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
    try {
      std::size_t used = 0;
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), &used, 16)));
      ok = used == 2;
    } catch (...) {
      ok = false;
    }
  }
  return out;
}

// SPEC [delay MS] [pad N]: default | status N | sync | empty | no-payload | hex HEX
std::expected<Reply, std::string> parse_reply(std::istringstream& in) {
  // Example: "status 3 delay 200 pad 64" gives kind Status, status 3, a 200 ms delay and pad_to
  // 64; "status" alone fails because the number is missing.
  Reply reply;
  std::string word;
  in >> word;
  if (word == "default") {
    reply.kind = Reply::Kind::Default;
  } else if (word == "status") {
    reply.kind = Reply::Kind::Status;
    if (!(in >> reply.status)) return std::unexpected(std::string("status needs a number"));
  } else if (word == "sync") {
    reply.kind = Reply::Kind::StateSync;
  } else if (word == "empty") {
    reply.kind = Reply::Kind::Empty;
  } else if (word == "no-payload") {
    reply.kind = Reply::Kind::NoPayload;
  } else if (word == "hex") {
    reply.kind = Reply::Kind::Raw;
    std::string hex;
    in >> hex;
    bool ok = false;
    reply.raw = from_hex(hex, ok);
    if (!ok) return std::unexpected(std::string("bad hex"));
  } else {
    return std::unexpected("unknown reply: " + word);
  }
  // The options may come in any order and may repeat; the last value of each wins.
  while (in >> word) {
    if (word == "delay") {
      long ms = 0;
      if (!(in >> ms)) return std::unexpected(std::string("delay needs a number"));
      reply.delay = std::chrono::milliseconds(ms);
    } else if (word == "pad") {
      if (!(in >> reply.pad_to)) return std::unexpected(std::string("pad needs a number"));
    } else {
      return std::unexpected("expected: delay MS or pad N, not " + word);
    }
  }
  return reply;
}

// Session updates of `size` bytes each: the session `data` under a name of the caller's, its own
// attachments and as many empty ones after them as fill the frame (the few bytes left are padding
// the client skips). Built from one prepared body, so that a flood keeps its pace.
class FilledSessionFrames {
 public:
  // Room for the per-frame name is set aside in the wrapping estimate. A longer name can push the
  // built frame past `size`, and padded_frame then returns it unpadded.
  static constexpr std::size_t kLongestName = 32;

  // Example: size 1000 and a 100-byte body give kWrapping 52 and (1000 - 100 - 52) / 2 = 424 empty
  // attachments, so the body grows to 948 bytes.
  FilledSessionFrames(::SessionData data, std::size_t size) : size_(size) {
    // The name is cleared so that frame() can put a different caller-given name in front of the
    // shared body each time.
    data.clear_name();
    body_ = data.SerializeAsString();
    constexpr std::size_t kWrapping = 2 + 2 * 4 + 2 + kLongestName + 8;  // keys, lengths, name, pad
    // The comparison keeps the unsigned subtraction from wrapping: a size at or below body plus
    // wrapping adds no empties.
    const std::size_t empties =
        size > body_.size() + kWrapping ? (size - body_.size() - kWrapping) / 2 : 0;
    body_.reserve(body_.size() + 2 * empties);
    for (std::size_t i = 0; i < empties; ++i) body_.append("\x22\x00", 2);  // attachments = {}
  }

  // Builds the nested length-delimited fields by hand, sizing from the inside out. Continuing the
  // example with "flood 1": name_field is 9 bytes, data_size 957, update_size 1 + 2 + 957 = 960,
  // and the frame is 963 bytes before padding to 1000.
  std::string frame(const std::string& name) const {
    std::string name_field(1, '\x1A');  // SessionData.name
    append_varint(name_field, name.size());
    name_field += name;
    const std::size_t data_size = name_field.size() + body_.size();
    const std::size_t update_size = 1 + varint_size(data_size) + data_size;
    std::string out;
    out.reserve(size_);
    out.push_back('\x0A');  // PubData.session_update
    append_varint(out, update_size);
    out.push_back('\x0A');  // SessionUpdate.data
    append_varint(out, data_size);
    out += name_field;
    out += body_;
    return padded_frame(std::move(out), size_);
  }

 private:
  std::size_t size_;
  std::string body_;
};

}  // namespace

// Dispatches on the first word. Every branch answers with a single line that begins with "ok" or
// "error: ". Anything after a recognised command's own arguments is ignored unless that branch
// reads the rest of the line.
std::string AgentSim::control(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string command;
  in >> command;
  auto ok = [](const std::string& more = {}) { return more.empty() ? "ok" : "ok " + more; };
  auto error = [](const std::string& text) { return "error: " + text; };

  // Blank lines and lines starting with '#' are accepted and do nothing, so a script of commands
  // may carry comments.
  if (command.empty() || command[0] == '#') return ok();
  if (command == "help") {
    return ok(
        "commands: state [JSON] | sample | set version N | set conn-status B | set api-endpoint "
        "URL | set screen-cap B | set user JSON|none | set session JSON|none | set "
        "empty-attachments N | publish JSON | publish-session | publish-padded N JSON | flood MS "
        "COUNT BYTES | publish-hex HEX | reply KIND SPEC | next SPEC | auto-publish B | "
        "stop | start | restart "
        "| ports | requests | subscribers | http-user NAME PASSWORD [JSON] | http-next STATUS "
        "[delay MS] [body TEXT] | quit");
  }
  if (command == "state") {
    const std::string json = rest_of(in);
    // With no JSON after "state", the command reads the current state as JSON instead of replacing
    // it.
    if (json.empty()) return ok(to_json(state()));
    auto parsed = from_json<::IdentifyStateSync>(json);
    if (!parsed) return error(parsed.error());
    set_state(*parsed);
    return ok();
  }
  if (command == "sample") {
    // Without the HTTP API (http_port -1), the sample state gets an empty API endpoint.
    set_state(sample_state(http_port() >= 0 ? http_base_url() : ""));
    return ok();
  }
  if (command == "set") {
    std::string field;
    in >> field;
    const std::string value = rest_of(in);
    bool flag = false;
    // std::stoul reads a leading number and ignores what follows it. The result is then cast to 32
    // bits.
    if (field == "version") {
      try {
        const auto version = static_cast<std::uint32_t>(std::stoul(value));
        update_state([&](::IdentifyStateSync& s) { s.set_version(version); });
      } catch (...) {
        return error("version needs a number");
      }
    } else if (field == "conn-status" && parse_bool(value, flag)) {
      update_state([&](::IdentifyStateSync& s) { s.set_conn_status(flag); });
    } else if (field == "screen-cap" && parse_bool(value, flag)) {
      update_state([&](::IdentifyStateSync& s) { s.set_screen_cap_permission(flag); });
    } else if (field == "api-endpoint") {
      update_state([&](::IdentifyStateSync& s) { s.set_api_endpoint(value); });
    } else if (field == "user") {
      if (value == "none") {
        update_state([](::IdentifyStateSync& s) { s.clear_auth_info(); });
      } else {
        auto user = from_json<::AuthInfo>(value);
        if (!user) return error(user.error());
        update_state([&](::IdentifyStateSync& s) { *s.mutable_auth_info() = *user; });
      }
    } else if (field == "empty-attachments") {
      std::size_t count = 0;
      try {
        count = std::stoul(value);
      } catch (...) {
        return error("empty-attachments needs a number");
      }
      // mutable_session() and mutable_data() create the session if there is none, so this also
      // works on a state without a session.
      update_state([&](::IdentifyStateSync& s) {
        auto* list = s.mutable_session()->mutable_data()->mutable_attachments();
        list->Reserve(list->size() + static_cast<int>(count));
        for (std::size_t i = 0; i < count; ++i) list->Add();
      });
    } else if (field == "session") {
      if (value == "none") {
        update_state([](::IdentifyStateSync& s) { s.clear_session(); });
      } else {
        auto data = from_json<::SessionData>(value);
        if (!data) return error(data.error());
        update_state([&](::IdentifyStateSync& s) { *s.mutable_session()->mutable_data() = *data; });
      }
    } else {
      return error("unknown field or value: " + field);
    }
    return ok();
  }
  if (command == "publish") {
    auto message = from_json<::PubData>(rest_of(in));
    if (!message) return error(message.error());
    return publish(*message) ? ok() : error("stopped");
  }
  if (command == "publish-padded") {
    std::size_t size = 0;
    if (!(in >> size)) return error("publish-padded N JSON");
    auto message = from_json<::PubData>(rest_of(in));
    if (!message) return error(message.error());
    return publish_padded(*message, size) ? ok() : error("stopped");
  }
  if (command == "publish-session") {
    ::PubData message;
    // With no session in the state, an empty PubData is published.
    if (state().has_session()) *message.mutable_session_update() = state().session();
    return publish(message) ? ok() : error("stopped");
  }
  // Deadlines advance from a single start time, so the time spent building and sending a frame
  // does not stretch the interval. The command blocks until all COUNT frames are sent, and it
  // stops with an error as soon as the service is stopped.
  if (command == "flood") {
    long interval_ms = 0;
    std::size_t count = 0;
    std::size_t size = 0;
    if (!(in >> interval_ms >> count >> size)) return error("flood MS COUNT BYTES");
    // The frames are prepared once from the session as it is now; state changes during the flood
    // do not affect them.
    const FilledSessionFrames frames(state().session().data(), size);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i <= count; ++i) {
      // Each frame is named "flood 1", "flood 2" and so on, so a client can tell which frames
      // arrived.
      if (!publish_raw(frames.frame("flood " + std::to_string(i)))) return error("stopped");
      next += std::chrono::milliseconds(interval_ms);
      std::this_thread::sleep_until(next);
    }
    return ok();
  }
  if (command == "publish-hex") {
    bool good = false;
    std::string frame = from_hex(rest_of(in), good);
    if (!good) return error("bad hex");
    return publish_raw(std::move(frame)) ? ok() : error("stopped");
  }
  // "reply KIND SPEC" sets the standing answer for one request kind; "next SPEC" queues a one-shot
  // answer, with no kind word.
  if (command == "reply" || command == "next") {
    std::optional<RequestKind> kind;
    if (command == "reply") {
      std::string word;
      in >> word;
      kind = parse_kind(word);
      if (!kind) return error("unknown request kind: " + word);
    }
    auto reply = parse_reply(in);
    if (!reply) return error(reply.error());
    if (kind) {
      set_reply(*kind, *reply);
    } else {
      push_reply(*reply);
    }
    return ok();
  }
  if (command == "auto-publish") {
    bool flag = false;
    if (!parse_bool(rest_of(in), flag)) return error("auto-publish true|false");
    set_auto_publish(flag);
    return ok();
  }
  if (command == "stop") {
    stop();
    return ok();
  }
  if (command == "start" || command == "restart") {
    // Both return the same std::expected, so a bind failure from either is reported as its error
    // text.
    auto result = command == "start" ? start() : restart();
    return result ? ok() : error(result.error());
  }
  if (command == "ports") {
    return ok("rep=" + std::to_string(rep_port()) + " pub=" + std::to_string(pub_port()) +
              " http=" + std::to_string(http_port()));
  }
  // Answers with the count, then the kind_name of each recorded request in order, separated by
  // commas; with none recorded it answers "ok 0".
  if (command == "requests") {
    std::string kinds;
    const auto list = requests();
    for (const auto& request : list) {
      if (!kinds.empty()) kinds += ',';
      kinds += kind_name(request.kind);
    }
    return ok(std::to_string(list.size()) + (kinds.empty() ? "" : " " + kinds));
  }
  if (command == "subscribers") return ok(std::to_string(subscribers()));
  if (command == "http-user") {
    std::string name;
    std::string password;
    in >> name >> password;
    // Stream extraction leaves a missing name or password empty, so this check catches both.
    if (name.empty() || password.empty()) return error("http-user NAME PASSWORD [JSON]");
    const std::string json = rest_of(in);
    std::optional<::AuthInfo> user;
    if (!json.empty()) {
      auto parsed = from_json<::AuthInfo>(json);
      if (!parsed) return error(parsed.error());
      user = *parsed;
    }
    add_http_user(name, password, user);
    return ok();
  }
  // STATUS is required. "body" takes the rest of the line, so it must come last, and a "delay"
  // written after it becomes part of the body text.
  if (command == "http-next") {
    HttpReply reply;
    if (!(in >> reply.status)) return error("http-next STATUS [delay MS] [body TEXT]");
    std::string word;
    while (in >> word) {
      if (word == "delay") {
        long ms = 0;
        if (!(in >> ms)) return error("delay needs a number");
        reply.delay = std::chrono::milliseconds(ms);
      } else if (word == "body") {
        reply.body = rest_of(in);
        break;
      } else {
        return error("unexpected: " + word);
      }
    }
    push_http_reply(std::move(reply));
    return ok();
  }
  return error("unknown command: " + command);
}

}  // namespace agent_sim
