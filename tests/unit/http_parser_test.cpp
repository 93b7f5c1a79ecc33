// The HTTP/1 parser against Beast's basic_parser, which it stands in for: the
// same messages accepted with the same head, fields, body and framing, the
// same ones refused with the same error, whether the bytes come at once or
// one by one; then the limits that are its own.
#include <gtest/gtest.h>

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/parser.hpp"

namespace beasthttp = boost::beast::http;
using platform::http::Headers;
using platform::http::RequestParser;
using platform::http::ResponseParser;

namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// What a parser made of a message.
struct Outcome {
  // An empty code means the message was taken without error. drive() fills it with whatever ended
  // the feeding, be it a refusal, the cut-off "partial message" or end_of_stream for an input
  // without a single byte.
  boost::system::error_code ec;
  bool headDone = false;
  std::string method, target, reason;
  int status = 0;
  unsigned version = 0;
  FieldList fields, trailers;
  std::string body;
  // These and the length below are filled by noteFraming(), and only once the head is done; for an
  // unfinished head they keep these defaults on both sides and so compare equal.
  bool done = false, keepAlive = false, chunked = false, needEof = false;
  // Kept apart from the value so that "Content-Length: 0" differs from no length at all.
  bool hasLength = false;
  std::uint64_t length = 0;

  // How much is compared depends on how far the parse got: everything for a message taken whole,
  // all but trailers and keep-alive for one cut short after its head, and just the error and
  // headDone for the rest.
  bool operator==(const Outcome& o) const {
    if (ec != o.ec || headDone != o.headDone) return false;
    // A refused message, or a head cut short, leaves behind whatever each parser had stored by
    // then. Two parsers may have stored different amounts, so past this point those leftovers are
    // not looked at.
    if (ec && (ec != beasthttp::error::partial_message || !headDone)) return true;
    // Trailers count only in a whole message: Beast hands them over only
    // once their section is complete.
    return method == o.method && target == o.target && reason == o.reason && status == o.status &&
           version == o.version && fields == o.fields && (ec || trailers == o.trailers) &&
           body == o.body && done == o.done && (ec || keepAlive == o.keepAlive) &&
           chunked == o.chunked && needEof == o.needEof && hasLength == o.hasLength &&
           length == o.length;
  }
};

// gtest uses this to print both sides of a failed comparison. The body is shown by its size alone,
// which keeps binary bytes out of the log.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{ec=" << o.ec.message() << " head=" << o.headDone << " " << o.method << " " << o.target
     << " " << o.status << " " << o.reason << " v" << o.version << " fields=[";
  for (auto& [n, v] : o.fields) os << n << ":" << v << "|";
  os << "] trailers=[";
  for (auto& [n, v] : o.trailers) os << n << ":" << v << "|";
  os << "] body=" << o.body.size() << "B done=" << o.done << " ka=" << o.keepAlive
     << " chunked=" << o.chunked << " eof=" << o.needEof << " len=" << o.hasLength << "/"
     << o.length << "}";
  return os;
}

// Beast's side of the comparison: basic_parser reports each piece of a message through the
// overrides below, and they copy it into `out`. The copies are needed because the views point into
// the caller's input.
template <bool isRequest>
struct Reference : beasthttp::basic_parser<isRequest> {
  Outcome out;
  // Beast reports header fields and trailers through the same on_field_impl, so this flag tells it
  // which list a field belongs to.
  bool inTrailers = false;

  void on_request_impl(beasthttp::verb, boost::beast::string_view m, boost::beast::string_view t,
                       int v, boost::system::error_code&) override {
    out.method.assign(m.data(), m.size());
    out.target.assign(t.data(), t.size());
    out.version = static_cast<unsigned>(v);
  }
  void on_response_impl(int code, boost::beast::string_view why, int v,
                        boost::system::error_code&) override {
    out.status = code;
    out.reason.assign(why.data(), why.size());
    out.version = static_cast<unsigned>(v);
  }
  // The name is recorded from its text and not from the field enum, so the spelling and case as
  // sent take part in the comparison, also for names Beast has no enum value for.
  void on_field_impl(beasthttp::field, boost::beast::string_view n, boost::beast::string_view v,
                     boost::system::error_code&) override {
    (inTrailers ? out.trailers : out.fields)
        .emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
  }
  // Pure virtual in basic_parser, so it has to be defined even though nothing is recorded here.
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  // Returning the full size tells Beast that all the bytes were used; a smaller count would have
  // it offer the rest again and the body would get them twice.
  std::size_t on_body_impl(boost::beast::string_view b, boost::system::error_code&) override {
    out.body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::system::error_code&) override {
    // The chunk of size 0 is the last one, so any field reported after it is a trailer.
    if (size == 0) inTrailers = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b,
                                 boost::system::error_code&) override {
    // Chunk data goes to the same string as a plain body, without sizes or extensions, since that
    // is also how the other parser delivers it.
    out.body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// Feeds `msg` to `p` `step` bytes more at a time, the unused rest kept in
// front as a connection's read buffer keeps it, until the message is done,
// refused, or the input ends (then as the end of the stream). `drain` takes
// the body bytes a put produced.
template <class P, class Drain>
boost::system::error_code drive(P& p, std::string_view msg, std::size_t step, Drain&& drain) {
  boost::system::error_code ec;
  // The parser is shown the bytes from `used` up to `have`: `used` counts what it has consumed,
  // `have` what has been delivered. `step` has to be at least 1, or `have` could not grow and the
  // loop would not end; a step beyond the message delivers it all at once.
  std::size_t used = 0, have = std::min(step, msg.size());
  // Stops as soon as the message is complete, so bytes behind it stay unread: with "hello" as a
  // body of length 5 followed by a second request, that request is left alone.
  while (!p.is_done()) {
    // Everything delivered has been consumed, but the message goes on: deliver more, or end the
    // stream if there is no more.
    if (used == have) {
      if (have == msg.size()) {
        // Beast's put_eof() requires that the parser has seen some input. A stream that ends
        // before the first byte is reported as end_of_stream instead of a cut-off message.
        if (!p.got_some()) return beasthttp::error::end_of_stream;
        // For a body that runs to the end of the stream this completes the message and leaves ec
        // empty; where a head, a length or a chunked body is unfinished it gives partial_message.
        p.put_eof(ec);
        return ec;
      }
      have = std::min(have + step, msg.size());
    }
    // put() may take only part of what it is shown. Advancing by its count makes the next call
    // start at the first unused byte, together with whatever has been delivered since.
    used += p.put(boost::asio::const_buffer(msg.data() + used, have - used), ec);
    // Must come before ec is looked at: a put can produce body bytes and still end in need_more,
    // need_buffer or an error, and on the ways out below those bytes would be lost.
    drain();
    // The parser has left some bytes unused because it can't go on without more behind them.
    // Showing it the same range again would not help, so the range has to grow, or the stream ends
    // here.
    if (ec == beasthttp::error::need_more) {
      if (have == msg.size()) {
        if (!p.got_some()) return beasthttp::error::end_of_stream;
        p.put_eof(ec);
        return ec;
      }
      have = std::min(have + step, msg.size());
      continue;
    }
    // The body buffer was full. drain() has just emptied it, so the same input is offered again
    // with nothing more delivered. The Reference parser takes whole bodies in its callbacks and
    // has no use for this branch.
    if (ec == beasthttp::error::need_buffer) continue;
    if (ec) return ec;
  }
  return {};
}

// What the parser says of the framing once the head is done.
template <class P>
void noteFraming(const P& p, Outcome& o) {
  // Recorded even when the parse failed, as Outcome's comparison and expectAgreement() both depend
  // on how far the head got.
  o.headDone = p.is_header_done();
  // Beast allows the framing questions below only after a complete head.
  if (!o.headDone) return;
  o.done = p.is_done();
  o.keepAlive = p.keep_alive();
  o.chunked = p.chunked();
  o.needEof = p.need_eof();
  if (auto len = p.content_length()) {
    o.hasLength = true;
    o.length = *len;
  }
}

template <bool isRequest>
Outcome reference(std::string_view msg, std::size_t step, bool skip) {
  Reference<isRequest> p;
  // The same limits are set on both sides, far above the length of any message used here, so that
  // a limit never decides the outcome. With the body limit at its largest, a length of
  // 18446744073709551616, one more than a uint64 holds, is refused as a bad number and not as too
  // big a body.
  p.header_limit(65536);
  p.body_limit(UINT64_MAX);
  // Ends the message at its head whatever length or coding it announces, as for the response to a
  // HEAD request.
  p.skip(skip);
  // Refers to the Outcome inside the parser, so the callbacks and the lines below fill the same
  // object; the return copies it out before the parser is destroyed.
  Outcome& o = p.out;
  o.ec = drive(p, msg, step, [] {});
  noteFraming(p, o);
  return o;
}

template <bool isRequest>
Outcome ours(std::string_view msg, std::size_t step, bool skip) {
  // The parser is given these two to fill, so they are declared ahead of it and outlive it.
  Headers headers, trailers;
  platform::http::MessageParser<isRequest> p(headers, trailers);
  p.header_limit(65536);
  p.body_limit(UINT64_MAX);
  p.skip(skip);
  Outcome o;
  char buf[7];  // small, so that bodies also stop for a full buffer
  p.setBodyBuffer(boost::asio::buffer(buf));
  // A body of "0123456789" doesn't fit in 7 bytes and takes at least two rounds. Each round saves
  // the bytes before the buffer is handed back, because the next put writes over them.
  o.ec = drive(p, msg, step, [&] {
    o.body.append(buf, p.bodyBytes());
    p.setBodyBuffer(boost::asio::buffer(buf));
  });
  o.method = p.method;
  o.target = p.target;
  o.status = p.status;
  o.reason = p.reason;
  o.version = p.version;
  // Copied in the order forEach() gives them and compared as lists, so order, repeated fields and
  // the spelling of names must all match what Beast reported.
  headers.forEach([&](const Headers::Field& f) {
    o.fields.emplace_back(std::string(f.name), std::string(f.value));
  });
  trailers.forEach([&](const Headers::Field& f) {
    o.trailers.emplace_back(std::string(f.name), std::string(f.value));
  });
  noteFraming(p, o);
  return o;
}

struct Case {
  bool request;
  std::string msg;
  // When set, the parser is told to expect no body, which the table does for two responses.
  bool skip = false;
};

// The parser type is fixed at compile time, so the table's runtime flag has to choose between two
// instantiations here and in oursOf().
Outcome referenceOf(const Case& c, std::size_t step) {
  return c.request ? reference<true>(c.msg, step, c.skip) : reference<false>(c.msg, step, c.skip);
}
Outcome oursOf(const Case& c, std::size_t step) {
  return c.request ? ours<true>(c.msg, step, c.skip) : ours<false>(c.msg, step, c.skip);
}

// Checks ours against Beast for `c` delivered `step` bytes at a time.
// Given a head in pieces, Beast looks at it again only once its blank line
// is in, and ours only once the cut-off line's end is in, and both read a
// trailer section only whole or line by line: so when something in an
// unfinished head or trailer section is wrong, one of them may refuse it
// where the other, at the end of the input, says "partial message". What
// either refuses must then be what Beast refuses given the bytes together;
// and neither may take a message the other refuses.
void expectAgreement(const Case& c, std::size_t step) {
  const Outcome mine = oursOf(c, step);
  const Outcome ref = referenceOf(c, step);
  const auto partial = make_error_code(beasthttp::error::partial_message);
  // True when exactly one side says "partial message" and the other refuses with a different
  // error. An example is a line "Ho st: x" fed byte by byte without the blank line after it: ours
  // can refuse at the line's end while Beast still waits for the head's end.
  const bool oneCutShort = (mine.ec == partial && ref.ec && ref.ec != partial) ||
                           (ref.ec == partial && mine.ec && mine.ec != partial);
  // If the two differ on whether the head is done, the case is no excuse: it falls through to the
  // full comparison, which then fails.
  if (oneCutShort && mine.headDone == ref.headDone) {
    // Only an unfinished head is checked further. With the head done the difference lies behind
    // it, and that one side refuses while the other is still waiting is accepted as it is.
    if (!ref.headDone) {
      const Outcome& refused = mine.ec == partial ? ref : mine;
      // A step one larger than the message gives Beast all of it in the first put. As both
      // outcomes are refusals, this compares the error and headDone.
      EXPECT_EQ(refused, referenceOf(c, c.msg.size() + 1))
          << "message: " << testing::PrintToString(c.msg) << " step " << step;
    }
    return;
  }
  EXPECT_EQ(mine, ref) << "message: " << testing::PrintToString(c.msg) << " step " << step;
}

const std::vector<Case>& cases() {
  // Built on the first call and shared afterwards, as the mutation test asks for it several
  // hundred thousand times.
  static const std::vector<Case> all = {
      // Requests: heads.
      {true, "GET /a?b=c HTTP/1.1\r\nHost: x\r\nX-Token:  t 1 \t\r\n\r\n"},
      {true, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {true, "GET / HTTP/1.0\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nConnection: close, Upgrade\r\nUpgrade: x\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nConnection: ,, close ,\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nConnection: close keep-alive\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nEmpty:\r\nE2: \r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nFolded: a\r\n  b \r\n\tc\r\nNext: 1\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nFolded:\r\n  b\r\n \r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nObs: caf\xc3\xa9\r\n\r\n"},
      // Values and targets longer than one 16-byte block.
      {true,
       "GET /graphite/render?target=a.b&from=-1h HTTP/1.1\r\n"
       "X-Tessaran-Auth-Token: 6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\r\n"
       "User-Agent: a\tlong\tagent with \xe9 obs-text and tabs, more than 32 bytes\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nLong: 0123456789abcdef0123456789abcdef\x01xyz\r\n\r\n"},
      {true, "GET /0123456789abcdef0123456789\x7f HTTP/1.1\r\n\r\n"},
      {false,
       "HTTP/1.1 200 A reason phrase that runs past sixteen bytes\r\n"
       "Date: Wed, 16 Dec 2026 11:32:34 GMT\r\nContent-Length: 2\r\n\r\nok"},
      {true, "GET /\xc3\xa9 HTTP/1.1\r\n\r\n"},
      {true, "get / HTTP/1.1\r\n\r\n"},
      {true, "M-SEARCH * HTTP/1.1\r\n\r\n"},
      {true, "GET  / HTTP/1.1\r\n\r\n"},
      {true, "GET / HTTP/1.1 \r\n\r\n"},
      {true, "GET / HTTP/2.0\r\n\r\n"},
      {true, "GET / HTTP/0.9\r\n\r\n"},
      {true, "GET / HTTP/1.1\n\r\n"},
      {true, "GET / HTTP/1.1\r\nHost: x\n\r\n"},
      {true, "GET / HTTP/1.1\r\nHost: x\r\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nHo st: x\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\n: x\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nBad: a\x01z\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\nBad: a\x7fz\r\n\r\n"},
      {true, "GET / HTTP/1.1\r\n\rX\r\n"},
      {true, "\r\nGET / HTTP/1.1\r\n\r\n"},
      {true, "GET /a\x01 HTTP/1.1\r\n\r\n"},
      {true, "GET"},
      {true, "GET / HTTP/1.1\r\nHost: x\r\n"},
      {true, ""},
      // Requests: lengths and codings.
      {true, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 3,,3\r\n\r\nabc"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 3,\r\n\r\nabc"},
      {true, "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 3 3\r\n\r\nabc"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
      {true,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;a=b;c=\"d\\\"e\" ; f\r\n!\r\n0\r\n\r\n"},
      {true,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "A\r\n0123456789\r\n0\r\nX-Sum: 1\r\nY:  2 \r\n\r\nGET"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nG\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\r\nhello\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a\"\r\nhello\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\rhello\r\n0\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0;x=1\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n00\r\n\r\n"},
      {true,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000000000000000\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nBad Trailer\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 1\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nConnection: close\r\n\r\n"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
      {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n"},
      // Responses.
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
      {false, "HTTP/1.1 200 OK\r\nServer: n\r\n\r\nto the end"},
      {false, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {false, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
      {false, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {false, "HTTP/1.1 100 Continue\r\n\r\n"},
      {false, "HTTP/1.1 101 Switching\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n"},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {false, "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"},
      {false, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
      {false, "HTTP/1.1 200 O\tK \xe9\r\nContent-Length: 0\r\n\r\n"},
      {false, "HTTP/1.1 200 O\x01K\r\n\r\n"},
      {false, "HTTP/1.1 2000 OK\r\n\r\n"},
      {false, "HTTP/1.1 20 OK\r\n\r\n"},
      {false, "HTTP/1.1  200 OK\r\n\r\n"},
      {false, "HTTP/1.2 200 OK\r\n\r\n"},
      {false, "HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n"},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw to end"},
      {false, "ICY 200 OK\r\n\r\n"},
  };
  return all;
}

// The table's messages and every prefix of them, at once and byte by byte.
TEST(Http1Parser, AgreesWithBeastOnATableOfMessages) {
  for (const auto& c : cases()) {
    // Starts at the empty message and ends with the whole one, so the input is cut at every
    // possible byte.
    for (std::size_t len = 0; len <= c.msg.size(); ++len) {
      const Case prefix{c.request, c.msg.substr(0, len), c.skip};
      // The added 1 keeps the step above zero for the empty prefix. Steps of 5 make puts end in
      // the middle of lines, chunk sizes and data.
      for (std::size_t step : {prefix.msg.size() + 1, std::size_t{1}, std::size_t{5}}) {
        expectAgreement(prefix, step);
        // A failed EXPECT inside expectAgreement() doesn't stop this loop, so it is checked here;
        // otherwise one fault could be printed for many prefixes.
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// The table's messages with random bytes changed, inserted or removed.
TEST(Http1Parser, AgreesWithBeastOnMutatedMessages) {
  static const char kBytes[] = " \t\r\n:;,=\"\\0aF\x7f\x80\xff\x01-";
  // The fixed seed, with plain remainders instead of a library distribution, gives the same
  // messages on every run and platform, so a failure can be repeated.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 200000; ++i) {
    // A copy, since the edits below must not reach the shared table.
    Case c = cases()[rng() % cases().size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // An empty message has no position to pick, and a remainder by zero is undefined. Otherwise
      // `at` is an existing byte, so an insertion lands in front of one and never behind the last.
      const std::size_t at = c.msg.empty() ? 0 : rng() % c.msg.size();
      // sizeof counts the literal's closing null, which is left out of the choice.
      const char b = kBytes[rng() % (sizeof kBytes - 1)];
      switch (rng() % 3) {
        case 0:
          // Earlier edits may have emptied the message, and then there is nothing to change.
          if (!c.msg.empty()) c.msg[at] = b;
          break;
        case 1:
          c.msg.insert(c.msg.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        default:
          if (!c.msg.empty()) c.msg.erase(at, 1);
      }
    }
    // One message in four, 50000 of them, comes byte by byte; the others come in a single put.
    const std::size_t step = i % 4 == 0 ? 1 : c.msg.size() + 1;
    expectAgreement(c, step);
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace

// Limits of its own: the head limit counts the whole head however it comes
// in, and also bounds a trailer section and a chunk-size line, which would
// otherwise be held in the read buffer without end.
TEST(Http1Parser, HeadTrailersAndChunkLinesStayWithinTheHeadLimit) {
  constexpr std::uint32_t kLimit = 64;
  const std::string pad(kLimit, 'p');
  // This head is 47 bytes long and so within the limit of 64; what is refused in the cases built
  // on it is refused for what follows the head.
  const std::string chunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // An empty `want` means that the message must be accepted.
  struct Limited {
    std::string msg;
    boost::system::error_code want;
  };
  // The first two cases sit on either side of the limit. "GET / HTTP/1.1" with its line end is 16
  // bytes, "A: " 3 and the closing line ends 4, so 41 letters make exactly 64, which is allowed,
  // and 42 make 65, which is not. The third has no line end at all and must still be refused, not
  // waited for.
  const Limited cases[] = {
      {"GET / HTTP/1.1\r\nA: " + std::string(kLimit - 23, 'a') + "\r\n\r\n", {}},
      {"GET / HTTP/1.1\r\nA: " + std::string(kLimit - 22, 'a') + "\r\n\r\n",
       beasthttp::error::header_limit},
      {"GET / HTTP/1.1\r\nA: " + pad, beasthttp::error::header_limit},
      {chunkedHead + "0\r\nT: " + pad + "\r\n\r\n", beasthttp::error::header_limit},
      {chunkedHead + "1;" + pad + "\r\nx\r\n0\r\n\r\n", beasthttp::error::header_limit},
      {chunkedHead + "1;e=1\r\nx\r\n0\r\nT: 1\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.msg.size(), std::size_t{1}, std::size_t{7}}) {
      Headers headers, trailers;
      RequestParser p(headers, trailers);
      p.header_limit(kLimit);
      char buf[16];
      p.setBodyBuffer(boost::asio::buffer(buf));
      // Body bytes are dropped here; handing the buffer back only keeps the parser from stopping
      // on a full one.
      const auto ec = drive(p, c.msg, step, [&] { p.setBodyBuffer(boost::asio::buffer(buf)); });
      EXPECT_EQ(ec, c.want) << testing::PrintToString(c.msg) << " step " << step;
      if (!c.want) {
        EXPECT_TRUE(p.is_done());
      }
    }
  }
}
