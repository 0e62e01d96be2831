// The bytes of one to four connections, each cut into writes where the
// fuzzer chooses, through the server's own serving of a connection
// (HttpServer::serve, http_server.hpp): its reads with their timeouts, the
// framing check, the refusals, keep-alive, pipelining, the answer's write
// and the drain on close. The clients are the other ends of socket pairs;
// one executor, one server and one handler serve every input. The handler
// answers each request with the number of its call, once the next step of
// the input has come (a command takes its time), and asks then whether its
// client has gone.
//
// The input: its first byte gives the number of steps (modulo 64), the next
// bytes are the steps, and the rest is what the clients send, one
// connection's bytes after another, with two NUL bytes between them. A step
// byte names a connection (its top two bits, modulo their number) and sends
// it its next 1 to 63 bytes (the low six bits), or ends its stream (0).
// After the steps each client sends what is left and ends its stream.
//
// Properties, judged from the bytes that went each way:
// - every answer is whole, by the target's own reading of a response, and
//   nothing else comes;
// - a connection's answers are its requests' answers in their order, each
//   from its own call, then at most one refusal (400, 413, 431) and nothing
//   after it: a call whose answer never came, or came after a refusal, ran
//   a command for a request that was refused or never answered;
// - a request that the target's own reading of HTTP/1.1 (below, for the
//   requests it can judge) finds whole and well-formed reaches the handler
//   as sent, and is answered with its version and its keep-alive; one that
//   it finds cut short gets no answer; a body framed other than by chunked
//   coding is refused with 400, one declared over 1 MiB with 413;
// - a connection ends (the client reads its end) at once after an answer
//   that closes it, only then or after its client's end, and always by the
//   end of the input;
// - a call's client has gone exactly when its client had ended its stream,
//   sent nothing after the request and asked to keep the connection;
// - nothing is left once the input is served: no operation pending on the
//   executor, no call waiting, no answer from an earlier input.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "http_server.hpp"

namespace {

namespace asio = kesta::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using kesta::HttpRequest;
using kesta::HttpResponse;
using kesta::fuzz::require;
using kesta::fuzz::lowered;
using kesta::fuzz::without_blanks;

constexpr std::size_t kMaxConnections = 4;
constexpr std::string_view kBetweenConnections{"\0\0", 2};

// What a client had done when a call asked whether it had gone.
struct ClientState {
  bool ended = false;
  std::size_t sent = 0;
};

// One call of the handler, as it received its request.
struct Call {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::string body;
  bool gone = false;
  std::array<ClientState, kMaxConnections> clients{};
};

struct Client {
  Client(tcp::socket socket, std::string_view bytes) : socket(std::move(socket)), unsent(bytes) {}

  tcp::socket socket;
  std::string_view unsent;
  std::string sent;
  bool ended = false;  // its stream, by the client
  std::string received;
  bool server_ended = false;  // the end of the server's stream, read
  // How far `received` has been read as whole answers while the input is
  // served, and whether the last of them closes the connection.
  std::size_t judged = 0;
  bool closed = false;
};

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::socket client(io);
  tcp::socket server(io);
#ifdef _WIN32
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
#else
  // A Unix socket pair does all that the server does with a TCP socket
  // (read, write, peek, shut down, close) the same way, without a port or a
  // handshake, and leaves nothing behind when closed.
  asio::local::stream_protocol::socket client_end(io);
  asio::local::stream_protocol::socket server_end(io);
  asio::local::connect_pair(client_end, server_end);
  client.assign(tcp::v4(), client_end.release());
  server.assign(tcp::v4(), server_end.release());
#endif
  client.non_blocking(true);
  return {std::move(client), std::move(server)};
}

// Everything that lives from one input to the next.
struct Harness {
  Harness() : turn(io, asio::steady_timer::time_point::max()) {
    auto bound = kesta::HttpServer::bind(io.get_executor(), 0, [this](const HttpRequest& request, kesta::ClientGone gone) {
      return handle(request, std::move(gone));
    });
    require(bound.has_value(), "the server binds");
    server = *bound;
  }

  asio::awaitable<HttpResponse> handle(const HttpRequest& request, kesta::ClientGone client_gone) {
    const std::size_t id = next_call++;
    Call call{std::string(request.method_string()), std::string(request.target()), request.version(),
              request.body()};
    ++waiting;
    boost::system::error_code ignored;
    co_await turn.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    --waiting;
    call.gone = client_gone();
    for (std::size_t c = 0; c < clients.size(); ++c) call.clients[c] = {clients[c].ended, clients[c].sent.size()};
    calls.emplace_back(id, std::move(call));
    HttpResponse response{http::status::ok, 11};
    response.body() = "call " + std::to_string(id);
    co_return response;
  }

  // Runs what is ready until nothing is: the server has done all that the
  // bytes so far let it do.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Reads what each client has been sent; true if anything came.
  bool read_clients() {
    bool came = false;
    for (Client& client : clients) {
      while (!client.server_ended) {
        boost::system::error_code error;
        std::size_t count = client.socket.read_some(asio::buffer(read_buffer), error);
        if (error == asio::error::would_block) break;
        came = true;
        client.received.append(read_buffer.data(), count);
        if (error) client.server_ended = true;
      }
    }
    return came;
  }

  void exchange() {
    do settle();
    while (read_clients());
  }

  void send(Client& client, std::size_t count) {
    std::string_view bytes = client.unsent.substr(0, count);
    while (!bytes.empty()) {
      boost::system::error_code error;
      std::size_t written = client.socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
      if (error && error != asio::error::would_block) break;  // the server has closed
      client.sent.append(bytes.substr(0, written));
      bytes.remove_prefix(written);
      client.unsent.remove_prefix(written);
      if (!bytes.empty()) exchange();
    }
  }

  void end(Client& client) {
    if (client.ended) return;
    client.ended = true;
    client.unsent = {};
    boost::system::error_code ignored;
    client.socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io;
  std::array<char, 4096> read_buffer;
  asio::steady_timer turn;
  std::shared_ptr<kesta::HttpServer> server;
  std::vector<Client> clients;
  std::vector<std::pair<std::size_t, Call>> calls;
  std::size_t next_call = 0;
  std::size_t waiting = 0;
};

// The target's own reading of HTTP/1.1 messages.

bool is_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
  });
}

bool is_visible(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
}

bool is_field_value(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

std::optional<std::size_t> decimal_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  return std::stoul(std::string(digits));
}

std::optional<std::size_t> hex_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  return std::stoul(std::string(digits), nullptr, 16);
}

// What the target makes of the bytes at the start of a request.
struct Judged {
  enum class Kind {
    Unknown,        // beyond what this reading judges: nothing is checked from here on
    HeadCutShort,   // the stream ended inside the head: no call
    BodyCutShort,   // the head is whole, the body is not: no answer at all
    Refused,        // must be refused, with `status`
    Request,        // whole and well-formed
  };
  Kind kind = Kind::Unknown;
  unsigned status = 0;
  std::string method;
  std::string target;
  unsigned version = 0;
  std::string body;
  bool keep_alive = false;
  std::size_t length = 0;  // of the whole request
};

constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kBodyLimit = 1024 * 1024;

// A chunked body at the start of `text`, with no extensions and no
// trailers; `length` is set to how far it runs. None for anything else.
std::optional<std::string> chunked_body(std::string_view text, std::size_t& length, bool& cut_short) {
  std::string body;
  std::size_t at = 0;
  while (true) {
    std::size_t line_end = text.find("\r\n", at);
    if (line_end == std::string_view::npos) {
      cut_short = true;
      return std::nullopt;
    }
    std::optional<std::size_t> size = hex_of(text.substr(at, line_end - at));
    if (!size) return std::nullopt;
    at = line_end + 2;
    if (*size == 0) {
      if (text.substr(at, 2) != "\r\n") {
        cut_short = text.size() - at < 2 && std::string_view("\r\n").starts_with(text.substr(at));
        return std::nullopt;
      }
      length = at + 2;
      return body;
    }
    if (text.size() - at < *size + 2) {
      cut_short = true;
      return std::nullopt;
    }
    if (text.substr(at + *size, 2) != "\r\n") return std::nullopt;
    body.append(text.substr(at, *size));
    at += *size + 2;
  }
}

Judged judge(std::string_view text) {
  Judged judged;
  const std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (text.size() < kHeadLimit - 100) judged.kind = Judged::Kind::HeadCutShort;
    return judged;
  }
  const std::string_view head = text.substr(0, head_end + 2);
  if (head.size() + 2 > kHeadLimit - 100) return judged;

  // The request line.
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t first_space = line.find(' ');
  std::size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return judged;
  std::string_view method = line.substr(0, first_space);
  std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  std::string_view version = line.substr(second_space + 1);
  if (!is_token(method) || target.empty() || !is_visible(target)) return judged;
  if (version == "HTTP/1.1") {
    judged.version = 11;
  } else if (version == "HTTP/1.0") {
    judged.version = 10;
  } else {
    return judged;
  }

  // The fields that frame the message or decide on the connection.
  std::optional<std::string> connection;
  std::optional<std::string> content_length;
  std::optional<std::string> transfer_encoding;
  for (std::string_view rest = head.substr(line_end + 2); !rest.empty();) {
    std::size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return judged;
    std::string name = lowered(field.substr(0, colon));
    std::string_view value = without_blanks(field.substr(colon + 1));
    if (!is_field_value(value) || value.find('\r') != std::string_view::npos) return judged;
    auto once = [&](std::optional<std::string>& slot) {
      if (slot) return false;
      slot = lowered(value);
      return true;
    };
    if (name == "connection" && !once(connection)) return judged;
    if (name == "content-length" && !once(content_length)) return judged;
    if (name == "transfer-encoding" && !once(transfer_encoding)) return judged;
    if (name == "upgrade" || name == "proxy-connection") return judged;
  }
  if (connection && *connection != "close" && *connection != "keep-alive") return judged;
  judged.keep_alive = connection ? *connection == "keep-alive" || (judged.version == 11 && *connection != "close")
                                 : judged.version == 11;

  std::string_view after_head = text.substr(head_end + 4);
  if (transfer_encoding) {
    if (content_length || judged.version != 11 || !is_token(*transfer_encoding)) return judged;
    if (*transfer_encoding != "chunked") {
      judged.kind = Judged::Kind::Refused;
      judged.status = 400;
      return judged;
    }
    bool cut_short = false;
    std::size_t body_length = 0;
    std::optional<std::string> body = chunked_body(after_head, body_length, cut_short);
    if (!body) return judged;  // cut short or not, not judged
    judged.body = std::move(*body);
    judged.length = head_end + 4 + body_length;
  } else {
    std::size_t length = 0;
    if (content_length) {
      std::optional<std::size_t> declared = decimal_of(*content_length);
      if (!declared) return judged;
      if (*declared > kBodyLimit) {
        judged.kind = Judged::Kind::Refused;
        judged.status = 413;
        return judged;
      }
      length = *declared;
    }
    if (after_head.size() < length) {
      judged.kind = Judged::Kind::BodyCutShort;
      return judged;
    }
    judged.body = std::string(after_head.substr(0, length));
    judged.length = head_end + 4 + length;
  }
  judged.kind = Judged::Kind::Request;
  judged.method = std::string(method);
  judged.target = std::string(target);
  return judged;
}

// One answer as the target reads it.
struct Response {
  unsigned version = 0;
  unsigned status = 0;
  bool closes = false;
  std::string body;
  std::string cache_control;
};

// The whole answers at the start of `bytes`; `rest` keeps what follows them.
std::vector<Response> responses_in(std::string_view bytes, std::string_view& rest) {
  std::vector<Response> responses;
  while (true) {
    rest = bytes;
    std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return responses;
    std::string_view head = bytes.substr(0, head_end + 2);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    Response response;
    if (line.size() < 13 || !line.starts_with("HTTP/1.") || line[8] != ' ' || line[12] != ' ') return responses;
    if (line[7] != '0' && line[7] != '1') return responses;
    response.version = line[7] == '1' ? 11 : 10;
    std::optional<std::size_t> status = decimal_of(line.substr(9, 3));
    if (!status || *status < 100) return responses;
    response.status = static_cast<unsigned>(*status);
    std::optional<std::size_t> length;
    std::optional<std::string> connection;
    for (std::string_view fields = head.substr(line_end + 2); !fields.empty();) {
      std::size_t end = fields.find("\r\n");
      std::string_view field = fields.substr(0, end);
      fields.remove_prefix(end + 2);
      std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return responses;
      std::string name = lowered(field.substr(0, colon));
      std::string_view value = without_blanks(field.substr(colon + 1));
      if (name == "content-length") {
        if (length) return responses;
        length = decimal_of(value);
        if (!length) return responses;
      }
      if (name == "connection") connection = lowered(value);
      if (name == "cache-control") response.cache_control = std::string(value);
    }
    if (!length || bytes.size() - head_end - 4 < *length) return responses;
    response.closes = response.version == 11 ? connection == "close" : connection != "keep-alive";
    response.body = std::string(bytes.substr(head_end + 4, *length));
    responses.push_back(std::move(response));
    bytes.remove_prefix(head_end + 4 + *length);
  }
}

std::optional<std::size_t> call_number(const Response& response) {
  constexpr std::string_view kCall = "call ";
  if (!std::string_view(response.body).starts_with(kCall)) return std::nullopt;
  return decimal_of(std::string_view(response.body).substr(kCall.size()));
}

bool is_refusal(const Response& response) {
  return response.status == 400 || response.status == 413 || response.status == 431;
}

// While the input is served: a connection has ended only after an answer
// that closes it or after its client's end, and it ends at once after one.
void check_ends(Client& client) {
  std::string_view rest;
  std::vector<Response> responses = responses_in(std::string_view(client.received).substr(client.judged), rest);
  client.judged = client.received.size() - rest.size();
  if (!responses.empty()) client.closed = responses.back().closes;
  if (client.server_ended) require(client.closed || client.ended, "a connection ends only when it must");
  if (client.closed) require(client.server_ended, "an answer that closes its connection ends it");
}

// What came back on one connection once the input is served: its answers,
// and for each call's answer its call.
struct Answers {
  std::vector<Response> responses;
  std::vector<const Call*> calls;
};

// A connection's answers, each whole and each a call's or a refusal, which
// ends them; marks the calls they answer in `answered`.
Answers answers_of(const Client& client, const Harness& harness, std::size_t first_call, std::vector<bool>& answered) {
  require(client.server_ended, "every connection ends by the end of the input");
  std::string_view rest;
  Answers answers{responses_in(client.received, rest), {}};
  require(rest.empty(), "every answer is whole, and nothing else comes");
  const std::vector<Response>& responses = answers.responses;
  std::vector<const Call*>& calls = answers.calls;
  for (std::size_t k = 0; k < responses.size(); ++k) {
    const Response& response = responses[k];
    std::optional<std::size_t> number = call_number(response);
    if (number && (*number < first_call || *number >= harness.next_call)) number.reset();  // an earlier input's
    if (!number) {
      require(is_refusal(response) && response.body.empty(), "an answer is a call's of this input or a refusal");
      require(response.cache_control == "no-store", "no refusal may be stored");
      require(k + 1 == responses.size(), "nothing is answered after a refusal");
      continue;
    }
    // Each call of this input has ended, and only they answer "call N".
    auto call = std::ranges::find(harness.calls, *number, &std::pair<std::size_t, Call>::first);
    const std::size_t index_of_call = *number - first_call;
    require(!answered[index_of_call], "a call is answered once");
    answered[index_of_call] = true;
    calls.push_back(&call->second);
  }
  return answers;
}

// A connection's answers and their calls against the target's reading of
// what its client sent.
void check_against_reading(std::size_t index, const Client& client, const Answers& answers) {
  const std::vector<Response>& responses = answers.responses;
  const std::vector<const Call*>& calls = answers.calls;
  std::string_view sent = client.sent;
  std::size_t offset = 0;
  for (std::size_t k = 0; offset < sent.size(); ++k) {
    const Judged judged = judge(sent.substr(offset));
    const bool answered_k = k < responses.size();
    switch (judged.kind) {
      case Judged::Kind::Unknown: return;
      case Judged::Kind::HeadCutShort:
        require(!answered_k || is_refusal(responses[k]), "a head cut short runs no call");
        return;
      case Judged::Kind::BodyCutShort:
        require(!answered_k, "a request cut short gets no answer");
        return;
      case Judged::Kind::Refused:
        require(answered_k && responses[k].status == judged.status, "a request that cannot be served is refused");
        return;
      case Judged::Kind::Request: break;
    }
    require(answered_k && !is_refusal(responses[k]), "a whole and well-formed request is served");
    const Call& call = *calls[k];
    require(call.method == judged.method && call.target == judged.target && call.version == judged.version &&
                call.body == judged.body,
            "the handler receives the request as sent");
    require(responses[k].version == judged.version, "an answer has its request's version");
    require(responses[k].closes == !judged.keep_alive, "an answer keeps the connection as its request asks");
    offset += judged.length;
    const ClientState& then = call.clients[index];
    require(call.gone == (then.ended && then.sent == offset && judged.keep_alive),
            "a client has gone when it ended its stream after a request that asked to keep the connection");
    if (!judged.keep_alive) return;
  }
}

Harness& harness() {
  static Harness* harness = new Harness();  // lives as long as the process, like libFuzzer's run
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kesta::fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const std::size_t step_count = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 64, input.size() - 1);
  const std::string_view steps = input.substr(1, step_count);
  std::string_view bytes = input.substr(1 + step_count);

  Harness& h = harness();
  const std::size_t first_call = h.next_call;
  h.calls.clear();
  h.clients.clear();
  h.clients.reserve(kMaxConnections);
  while (h.clients.size() < kMaxConnections) {
    std::size_t between = h.clients.size() + 1 < kMaxConnections ? bytes.find(kBetweenConnections) : std::string_view::npos;
    auto [client, server] = socket_pair(h.io);
    h.clients.emplace_back(std::move(client), bytes.substr(0, between));
    h.server->serve(std::move(server));
    if (between == std::string_view::npos) break;
    bytes.remove_prefix(between + kBetweenConnections.size());
  }
  h.exchange();

  for (char step : steps) {
    const auto byte = static_cast<unsigned char>(step);
    Client& client = h.clients[(byte >> 6) % h.clients.size()];
    if ((byte & 0x3F) == 0) {
      h.end(client);
    } else {
      h.send(client, byte & 0x3F);
    }
    h.turn.cancel();
    h.exchange();
    for (Client& each : h.clients) check_ends(each);
  }
  for (Client& client : h.clients) {
    h.send(client, client.unsent.size());
    h.end(client);
  }
  do {
    h.turn.cancel();
    h.exchange();
    for (Client& each : h.clients) check_ends(each);
  } while (h.waiting > 0);

  std::vector<bool> answered(h.next_call - first_call, false);
  std::vector<Answers> answers;
  for (const Client& client : h.clients) answers.push_back(answers_of(client, h, first_call, answered));
  require(std::ranges::all_of(answered, [](bool each) { return each; }), "every call is answered");
  for (std::size_t c = 0; c < h.clients.size(); ++c) check_against_reading(c, h.clients[c], answers[c]);
  require(h.io.stopped(), "nothing is left pending once the input is served");
  h.clients.clear();
  return 0;
}
