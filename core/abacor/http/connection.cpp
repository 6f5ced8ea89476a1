// One connection of http::Server (server_impl.h): its request heads and
// bodies read asynchronously under their deadlines, its handler called on a
// worker, its reply written, then the next request or a lingering close.
#include <algorithm>
#include <future>
#include <limits>
#include <memory>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "abacor/http/server_impl.h"
#include "abacor/util/text.h"
#include "abacor/util/url.h"

namespace abacor::http::detail {

namespace {

// Streamed bodies reach the handler in pieces of up to this size, the first
// (which arrives before the handler takes a worker) of up to FIRST_PIECE, so
// that the heads of uploads still waiting for a worker hold little memory.
constexpr std::size_t STREAM_PIECE = 1 << 20;
constexpr std::size_t FIRST_PIECE = 64 * 1024;
// A body read whole is received in pieces of this size.
constexpr std::size_t WHOLE_PIECE = 64 * 1024;
// Reads of a request head take at most this much at a time.
constexpr std::size_t HEAD_READ = 64 * 1024;
// The longest request target answered; a longer one gets 414.
constexpr std::size_t MAX_TARGET_BYTES = 8 * 1024;
// A buffer grown past this by a body is given back before the next request,
// so that idle connections stay small.
constexpr std::size_t IDLE_BUFFER = 4 * 1024;
// A lingering close drops at most this much for at most this long.
constexpr std::size_t LINGER_BYTES = 8u << 20;
constexpr auto LINGER_TIME = std::chrono::seconds(1);

// Whether a request's Transfer-Encoding frames it as HTTP/1.1 says a
// server may accept: absent, or exactly "chunked" (we apply no other
// coding). Anything else ("identity", "chunked, identity", "xchunked")
// cannot be framed safely and is refused, closing the connection, so that
// what follows is never read as another request.
bool acceptable_transfer_encoding(const Headers& headers) {
  const auto [first, last] = headers.equal_range("Transfer-Encoding");
  if (first == last) return true;
  std::string all;
  for (auto it = first; it != last; ++it) {
    if (!all.empty()) all += ',';
    all += it->second;
  }
  return to_lower(trim(all)) == "chunked";
}

bool is_known_method(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" ||
         m == "DELETE" || m == "OPTIONS";
}

}  // namespace

Connection::Connection(ServerCore& s, tcp::socket socket, std::string address)
    : s_(s),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      address_(std::move(address)),
      // The newest of all until it starts waiting, so that it is not the
      // first one closed for the next newcomer.
      waiting_since_(s.wait_order.fetch_add(1)) {}

Connection::~Connection() {
  release_body();
  if (closed_) return;
  error_code ec;
  socket_.close(ec);
  s_.forget(this, address_);
}

void Connection::start() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->next_request(); });
}

void Connection::close_if_waiting() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (is_waiting(self->phase())) {
      self->close();
    } else {
      self->s_.spare(self.get());
    }
  });
}

void Connection::set_phase(Phase p) {
  if (p == Phase::Idle || (p == Phase::Lingering && phase_ != Phase::Lingering)) {
    waiting_since_ = s_.wait_order.fetch_add(1);
  }
  phase_ = p;
}

void Connection::arm(Clock::time_point when) {
  const std::uint64_t turn = ++timer_turn_;
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this(), turn](error_code ec) {
    // A wait replaced by a later one may still complete without an error.
    if (!ec && turn == self->timer_turn_) self->close();
  });
}

void Connection::disarm() {
  ++timer_turn_;
  timer_.cancel();
}

void Connection::release_body() {
  s_.release_body(held_);
  held_ = 0;
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  release_body();
  disarm();
  error_code ec;
  socket_.close(ec);
  s_.forget(this, address_);
}

void Connection::next_request() {
  set_phase(Phase::Idle);
  // stop() cuts the waiting connections it sees; one that starts waiting
  // after it looked ends here.
  if (closed_ || s_.stopping) return close();
  if (buffer_.capacity() > IDLE_BUFFER && buffer_.size() < IDLE_BUFFER) buffer_.shrink_to_fit();
  piece_ = {};
  release_body();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(s_.limits.header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // Bodies are bounded while they are read. (Boost 1.74 compares a length
  // against an empty limit as exceeding it, so the limit is the largest
  // value rather than none.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  req_ = Request{};
  res_ = Response{};
  keep_alive_ = false;
  body_failed_ = false;
  body_taken_ = false;
  arm(Clock::now() + s_.limits.header_deadline);
  read_head();
}

void Connection::read_head() {
  // The parser takes a head only whole: it consumes nothing until the blank
  // line has arrived, and refuses a head longer than its limit.
  error_code ec;
  if (buffer_.size() > 0) {
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (!ec && parser_->is_header_done()) return on_head();
    if (ec == bhttp::error::header_limit) return reply(431);
    if (ec && ec != bhttp::error::need_more) return reply(400);
    if (phase() == Phase::Idle) set_phase(Phase::Partial);
  }
  const std::size_t room =
      std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, HEAD_READ);
  socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](error_code ec,
                                                                              std::size_t n) {
    self->buffer_.commit(n);
    if (ec == net::error::eof && self->buffer_.size() > 0) {
      // The client ended in the middle of a head: it gets a 400, as a head
      // that does not parse does.
      return self->reply(400);
    }
    if (ec) return self->close();
    self->read_head();
  });
}

void Connection::on_head() {
  disarm();
  set_phase(Phase::Busy);
  auto& head = parser_->get();
  req_.method = std::string(head.method_string());
  req_.target = std::string(head.target());
  const std::size_t query = req_.target.find('?');
  req_.path = percent_decode(std::string_view(req_.target).substr(0, query));
  if (query != std::string::npos) {
    req_.params = parse_query(std::string_view(req_.target).substr(query + 1));
  }
  std::size_t fields = 0;
  for (const auto& field : head) {
    req_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    ++fields;
  }
  keep_alive_ = head.keep_alive();

  if (fields > s_.limits.header_fields) return reply(431);
  if (req_.target.size() > MAX_TARGET_BYTES) {
    keep_alive_ = false;
    return reply(414);
  }
  if (!acceptable_transfer_encoding(req_.headers)) {
    keep_alive_ = false;
    return reply(400);
  }
  if (!is_known_method(req_.method) || req_.path.empty() || req_.path[0] != '/') return reply(400);
  if (s_.guard && s_.guard(req_, res_)) return respond();
  const Route* route = s_.find_route(req_);
  if (!route) return reply(404);
  if (parser_->is_done() || to_lower(req_.get_header_value("Expect")) != "100-continue") {
    return route_request(*route);
  }
  static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
  arm(Clock::now() + s_.limits.write_deadline);
  net::async_write(socket_, net::buffer(CONTINUE.data(), CONTINUE.size()),
                   [self = shared_from_this(), route](error_code ec, std::size_t) {
                     self->disarm();
                     if (ec) return self->close();
                     self->route_request(*route);
                   });
}

void Connection::route_request(const Route& route) {
  if (route.stream) return start_stream(route);
  if (parser_->is_done()) {
    return dispatch(*s_.workers, [this, &route] { route.handler(req_, res_); });
  }
  read_whole_body(route);
}

void Connection::read_whole_body(const Route& route) {
  // Beast reads as much as the buffer has room for, up to 64 KB a call: with
  // the room reserved, a body takes one receive per 64 KB instead of one per
  // kilobyte or two.
  buffer_.reserve(64 * 1024);
  piece_.resize(WHOLE_PIECE);
  body_start_ = Clock::now();
  fill([this] { return body_start_ + s_.limits.body_deadline; },
       [this, &route](error_code ec) { whole_body_piece(route, ec); });
}

void Connection::whole_body_piece(const Route& route, error_code ec) {
  if (req_.body.size() + filled_ > s_.limits.body_bytes) {
    body_failed_ = true;
    keep_alive_ = false;
    piece_ = {};
    return reply(413);
  }
  if (!s_.hold_body(filled_)) {
    body_failed_ = true;
    keep_alive_ = false;
    return reply(503);
  }
  held_ += filled_;
  req_.body.append(piece_.data(), filled_);
  if (ec) return close();  // cut short: nobody is left to answer
  if (!parser_->is_done()) {
    return fill([this] { return body_start_ + s_.limits.body_deadline; },
                [this, &route](error_code e) { whole_body_piece(route, e); });
  }
  piece_ = {};
  dispatch(*s_.workers, [this, &route] { route.handler(req_, res_); });
}

void Connection::start_stream(const Route& route) {
  // The first piece arrives before the handler takes a worker, so that a
  // client that sends nothing after its head holds no worker.
  if (!parser_->is_done()) {
    if (!s_.hold_body(FIRST_PIECE)) {
      keep_alive_ = false;
      return reply(503);
    }
    held_ += FIRST_PIECE;
  }
  buffer_.reserve(64 * 1024);
  piece_.resize(FIRST_PIECE);
  body_start_ = Clock::now();
  received_ = 0;
  auto deadline = [this] {
    const auto earned = std::chrono::microseconds(
        received_ * 1'000'000 / std::max<std::size_t>(s_.limits.stream_min_rate, 1));
    return body_start_ + s_.limits.stream_grace + earned;
  };
  auto begin = [this, &route](error_code ec) {
    if (ec) body_failed_ = true;
    dispatch(*s_.stream_workers, [this, &route] {
      BodyReader reader([this](const ContentReceiver& sink) { return read_stream(sink); },
                        req_.get_header_value("Content-Type"));
      route.stream(req_, res_, reader);
    });
  };
  if (parser_->is_done()) {
    filled_ = 0;
    return begin({});
  }
  fill(deadline, begin);
}

// Runs on the handler's worker. The strand does the reading; this thread
// only waits for each piece, while no other step of the connection runs.
bool Connection::read_stream(const ContentReceiver& sink) {
  if (body_taken_) return false;
  body_taken_ = true;
  bool ok = !body_failed_;
  if (filled_ > 0 && !sink(piece_.data(), filled_)) ok = false;
  if (ok && !parser_->is_done()) piece_.resize(STREAM_PIECE);
  while (ok && !parser_->is_done()) {
    // Shared with the strand, which may still be returning from set_value
    // when this thread wakes.
    auto piece = std::make_shared<std::promise<error_code>>();
    auto arrived = piece->get_future();
    net::post(socket_.get_executor(), [this, piece] {
      fill(fill_deadline_, [piece](error_code ec) { piece->set_value(ec); });
    });
    const error_code ec = arrived.get();
    if (filled_ > 0 && !sink(piece_.data(), filled_)) ok = false;
    if (ec) ok = false;
  }
  if (!ok) body_failed_ = true;
  return ok;
}

void Connection::fill(std::function<Clock::time_point()> deadline, Done done) {
  filled_ = 0;
  fill_deadline_ = std::move(deadline);
  fill_done_ = std::move(done);
  fill_step();
}

void Connection::fill_step() {
  if (closed_) return Done(std::move(fill_done_))(net::error::operation_aborted);
  if (filled_ == piece_.size() || parser_->is_done()) return Done(std::move(fill_done_))({});
  arm(fill_deadline_());
  auto& body = parser_->get().body();
  body.data = piece_.data() + filled_;
  body.size = piece_.size() - filled_;
  bhttp::async_read_some(
      socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->disarm();
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t now_filled = self->piece_.size() - self->parser_->get().body().size;
        self->received_ += now_filled - self->filled_;
        self->filled_ = now_filled;
        if (ec) return Done(std::move(self->fill_done_))(ec);
        self->fill_step();
      });
}

void Connection::dispatch(net::thread_pool& pool, std::function<void()> call) {
  // The guard keeps the I/O threads' run() from returning while a handler
  // runs with no I/O of its connection pending.
  auto work = net::make_work_guard(s_.io);
  net::post(pool, [self = shared_from_this(), work = std::move(work), call = std::move(call)] {
    self->s_.run_handler(self->req_, self->res_, call);
    net::post(self->socket_.get_executor(), [self] { self->respond(); });
  });
}

void Connection::reply(int status) {
  disarm();
  set_phase(Phase::Busy);
  res_ = Response{};
  res_.status = status;
  respond();
}

void Connection::respond() {
  if (closed_) return;
  // A body left unread (refused, or not taken by its handler) cannot be
  // skipped safely: the connection ends after the reply.
  if (!parser_->is_done() || body_failed_) keep_alive_ = false;
  s_.finish(req_, res_);
  auto& out = out_.emplace();
  out.version(11);
  out.result(static_cast<unsigned>(res_.status));
  for (const auto& [name, value] : res_.headers) out.insert(name, value);
  if (!res_.content_type.empty()) out.set(bhttp::field::content_type, res_.content_type);
  out.keep_alive(keep_alive_ && !s_.stopping);
  out.body() = std::move(res_.body);
  out.prepare_payload();
  arm(Clock::now() + s_.limits.write_deadline);
  auto written = [self = shared_from_this()](error_code ec, std::size_t) { self->on_written(ec); };
  if (req_.method == "HEAD") {
    bhttp::async_write_header(socket_, head_out_.emplace(out), std::move(written));
  } else {
    bhttp::async_write(socket_, out, std::move(written));
  }
}

void Connection::on_written(error_code ec) {
  disarm();
  if (ec) return close();
  const bool again = out_->keep_alive();
  head_out_.reset();
  out_.reset();
  if (again) return next_request();
  linger();
}

void Connection::linger() {
  // A lingering close: closing with unread bytes (a refused body still
  // arriving) would reset the connection and could destroy the reply before
  // the client read it. What comes is read and dropped until the client
  // closes, within bounds.
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  set_phase(Phase::Lingering);
  if (s_.stopping) return close();
  piece_.resize(16 * 1024);
  arm(Clock::now() + LINGER_TIME);
  drop_rest(0);
}

void Connection::drop_rest(std::size_t dropped) {
  if (dropped >= LINGER_BYTES) return close();
  socket_.async_read_some(net::buffer(piece_), [self = shared_from_this(), dropped](
                                                   error_code ec, std::size_t n) {
    if (ec) return self->close();
    self->drop_rest(dropped + n);
  });
}

}  // namespace abacor::http::detail
