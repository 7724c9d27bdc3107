// SPDX-License-Identifier: Apache-2.0
#include "khttpreplyreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Reader = KHTTPReplyReader;

// Every reply is fed whole and one byte at a time; the answers must agree.
struct ReplyCase {
    // Printed after every failed expectation, so a failure can be traced to its case among the
    // many run in one test.
    const char* name;
    // Raw peer bytes. A std::string holds them, and some cases build them with explicit lengths,
    // so embedded zero bytes survive.
    std::string reply;
    // Done means the framing alone ended the reply. NeedMore means only a close can end it. Error
    // means the bytes cannot be a reply, and result() then stays empty after finish().
    Reader::Status beforeClose;  // the answer after the last byte, before the peer closes
    std::string result;          // what post would return once the peer has closed
};

// The header-size cases are derived from Reader::MAX_HEADER_BYTES rather than fixed numbers, so
// they keep testing the exact edge if the limit changes.
std::vector<ReplyCase> replyCases() {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Seventy thousand bytes, more than 64 KiB. It serves as an oversized header value and as a
    // body the reader is expected to cut to MAX_BODY_BYTES.
    const std::string big(70000, 'b');
    // Header fields that fill the header to exactly the most that is read, CRLFs included.
    const auto filling = [](size_t before) {
        // The field is "X: " (3 bytes), then the h run, then "\r\n\r\n" (4 bytes), so its length
        // is MAX_HEADER_BYTES - before. With before = 17 (the length of ok), the header totals
        // exactly MAX_HEADER_BYTES. The "one byte over" case prepends an "X" and reaches
        // MAX_HEADER_BYTES + 1. before must not exceed MAX_HEADER_BYTES - 7, or the unsigned
        // subtraction wraps.
        return "X: " + std::string(Reader::MAX_HEADER_BYTES - before - 7, 'h') + "\r\n\r\n";
    };
    // In the oversized chunked case, the chunk size 11170 is hexadecimal for 70000, the length of
    // big. The chunk is therefore well formed, and only the body limit cuts it.
    return {
        {"unframed body ends with the close", ok + "X-A: 1\r\n\r\nsuccess",
         Reader::Status::NeedMore, "success"},
        {"content-length frames the body", ok + "Content-Length: 7\r\n\r\nsuccessEXTRA",
         Reader::Status::Done, "success"},
        {"header names ignore case, values white space", ok + "content-LENGTH: \t7 \r\n\r\nsuccess",
         Reader::Status::Done, "success"},
        {"only the first blank line ends the header",
         ok + "Content-Length: 9\r\n\r\na\r\n\r\nbcdef", Reader::Status::Done, "a\r\n\r\nbcde"},
        {"empty body", ok + "Content-Length: 0\r\n\r\n", Reader::Status::Done, ""},
        {"bad content-length reads to the close", ok + "Content-Length: 7x\r\n\r\nsuccess!",
         Reader::Status::NeedMore, "success!"},
        {"chunked is decoded",
         ok + "Transfer-Encoding: chunked\r\n\r\n3;ext=\"1\"\r\nsuc\r\n4\r\ncess\r\n0\r\n\r\n",
         Reader::Status::Done, "success"},
        {"chunk sizes are hex, either case",
         ok + "Transfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
         Reader::Status::Done, "0123456789abcdefghijk"},
        {"chunked wins over content-length",
         ok + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         Reader::Status::Done, "abcd"},
        {"close inside a chunk keeps what came", ok + "Transfer-Encoding: chunked\r\n\r\n7\r\nsucc",
         Reader::Status::NeedMore, "succ"},
        {"close before the announced length keeps what came",
         ok + "Content-Length: 100\r\n\r\nsuccess", Reader::Status::NeedMore, "success"},
        {"bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nsuccess\r\n0\r\n\r\n",
         Reader::Status::Error, ""},
        {"chunk data not followed by its line end",
         ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nsucXX\r\n0\r\n\r\n", Reader::Status::Error,
         ""},
        {"no header end", ok + "Content-Length: 7\r\nsuccess", Reader::Status::NeedMore, ""},
        {"nothing at all", "", Reader::Status::NeedMore, ""},
        {"a zero byte ends the body", ok + "\r\n" + std::string("succ\0ess", 8),
         Reader::Status::NeedMore, "succ"},
        {"a zero byte in the header spoils the reply", ok + std::string("X: \0\r\n\r\nsuccess", 14),
         Reader::Status::Error, ""},
        // Up to 256 KiB of header in all, interim replies included; one byte more is no reply.
        {"a header over 64 KiB", ok + "X: " + big + "\r\n\r\nsuccess", Reader::Status::NeedMore,
         "success"},
        {"a header of exactly the most", ok + filling(ok.size()) + "success",
         Reader::Status::NeedMore, "success"},
        {"a header one byte over the most", ok + "X" + filling(ok.size()) + "success",
         Reader::Status::Error, ""},
        {"an unended header over the most", ok + "X: " + std::string(300000, 'h'),
         Reader::Status::Error, ""},
        {"interim and final header over the most together",
         "HTTP/1.1 100 Continue\r\nX: " + std::string(200000, 'h') + "\r\n\r\n" + ok + "X: " +
             big + "\r\n\r\nsuccess",
         Reader::Status::Error, ""},
        // Lines may end in a bare LF (RFC 9112, 2.2), in the header and in chunk framing.
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 7\n\nsuccessEXTRA",
         Reader::Status::Done, "success"},
        {"CRLF and LF mixed", ok + "Content-Length: 7\n\r\nsuccess", Reader::Status::Done,
         "success"},
        {"a bare LF ends the header after CRLF lines", ok + "Content-Length: 7\r\n\nsuccess",
         Reader::Status::Done, "success"},
        {"a bare CR ends no line", ok + "X: a\rContent-Length: 3\r\n\r\nsuccess",
         Reader::Status::NeedMore, "success"},
        {"bare LF chunked", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nsuc\n4\r\ncess\n0\n\n",
         Reader::Status::Done, "success"},
        {"bare LF interim reply and 204", "HTTP/1.1 100 Continue\n\nHTTP/1.1 204 No\n\nsuccess",
         Reader::Status::Done, ""},
        {"oversized body is cut", ok + "\r\n" + big, Reader::Status::Done,
         big.substr(0, KHTTPReplyReader::MAX_BODY_BYTES)},
        // The status line decides whether a body follows at all.
        {"204 ends with its header block, whatever it announces",
         "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", Reader::Status::Done, ""},
        {"204 without a reason phrase", "HTTP/1.1 204\r\n\r\n", Reader::Status::Done, ""},
        {"304 ends with its header block and bytes after it are no body",
         "HTTP/1.0 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\nsuccess",
         Reader::Status::Done, ""},
        {"an interim reply is skipped",
         "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 7\r\n\r\nsuccess",
         Reader::Status::Done, "success"},
        {"several interim replies, then one without a body",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 199 Other\r\nX: 1\r\n\r\nHTTP/1.1 204 No\r\n\r\n",
         Reader::Status::Done, ""},
        {"a close after only an interim reply gives nothing",
         "HTTP/1.1 100 Continue\r\n\r\n", Reader::Status::NeedMore, ""},
        {"a close inside the final header after an interim reply gives nothing",
         "HTTP/1.1 100 Continue\r\n\r\n" + ok + "X: 1", Reader::Status::NeedMore, ""},
        {"a code elsewhere than the status line changes nothing",
         ok + "X-Status: 204\r\n\r\nsuccess", Reader::Status::NeedMore, "success"},
        {"a malformed status line leaves the framing to the headers",
         "HTTP/1.1 2040 X\r\nContent-Length: 7\r\n\r\nsuccess", Reader::Status::Done, "success"},
        {"a status line not starting with the protocol name",
         "XTTP/1.1 204 X\r\n\r\nsuccess", Reader::Status::Error, ""},
        {"a final reply not starting with the protocol name",
         "HTTP/1.1 100 Continue\r\n\r\nICY 200 OK\r\n\r\nsuccess", Reader::Status::Error, ""},
        {"oversized chunked body is cut",
         ok + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + big + "\r\n0\r\n\r\n",
         Reader::Status::Done, big.substr(0, KHTTPReplyReader::MAX_BODY_BYTES)},
    };
}

// Feeding single bytes puts a call boundary at every position: inside a CRLF, a chunk-size line,
// the header end or a status code. The reader must keep enough state across calls to give the same
// status and body as with one buffer.
TEST(KHTTPReplyReaderTest, GivesTheSameAnswerWholeOrByteByByte) {
    for (const ReplyCase& c : replyCases()) {
        Reader whole;
        // A single feed of every byte must report the same status as the last byte of the per-byte
        // loop.
        EXPECT_EQ(whole.feed(c.reply.data(), c.reply.size()), c.beforeClose) << c.name;
        // finish() stands for the peer closing. Close-delimited and truncated bodies only become
        // final after it.
        whole.finish();
        EXPECT_EQ(whole.result(), c.result) << c.name;

        Reader pieces;
        // Starting at NeedMore makes the empty reply, where the loop never runs, compare NeedMore
        // with its expected status.
        Reader::Status status = Reader::Status::NeedMore;
        // Bytes keep arriving after Done or Error. Trailing data such as EXTRA must not change an
        // answer already given.
        for (char byte : c.reply) status = pieces.feed(&byte, 1);
        EXPECT_EQ(status, c.beforeClose) << c.name;
        pieces.finish();
        EXPECT_EQ(pieces.result(), c.result) << c.name;
    }
}

// result() must not expose bytes before the blank line. Once the header is complete, the body
// received so far is visible without waiting for a close.
TEST(KHTTPReplyReaderTest, OffersTheBodySoFarOnlyAfterTheHeader) {
    Reader reader;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n";
    reader.feed(head.data(), head.size());
    // The closing blank line is still missing, so none of the header may be taken as body.
    EXPECT_FALSE(reader.headerComplete());
    EXPECT_EQ(reader.result(), "");
    const std::string rest = "\r\nsucc";
    // Four of the twenty announced bytes have arrived. The reply is still incomplete, yet result()
    // already returns those four.
    EXPECT_EQ(reader.feed(rest.data(), rest.size()), Reader::Status::NeedMore);
    EXPECT_TRUE(reader.headerComplete());
    EXPECT_EQ(reader.result(), "succ");
}

// Bytes that are no reply, or a header past the most that is read, fail as soon as the byte
// that tells arrives: a server that answered something else is not waited for.
TEST(KHTTPReplyReaderTest, FailsAtTheFirstByteThatRulesOutAReply) {
    struct Case {
        std::string bytes;
        size_t failsAt;  // the index of the byte that fails the reply
        Reader::Fault fault;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Worked indexes: "HTTP 200" fails at 4, the space where "/" must follow. After the 25-byte
    // interim reply "HTTP/1.1 100 Continue\r\n\r\n", the "I" at index 25 begins the final reply
    // and fails it. In the last case, ok plus "X: " is 20 bytes, so index MAX_HEADER_BYTES is the
    // first byte past the limit.
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.2\r\n", 0, Reader::Fault::NotHttp},
        {"<html><body>success</body></html>", 0, Reader::Fault::NotHttp},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", 0, Reader::Fault::NotHttp},
        {"http/1.1 200 OK\r\n\r\n", 0, Reader::Fault::NotHttp},
        {"HTTP 200 OK\r\n\r\n", 4, Reader::Fault::NotHttp},
        {"HTTP/1.1 100 Continue\r\n\r\nICY 200 OK\r\n", 25, Reader::Fault::NotHttp},
        {ok + "X: " + std::string(Reader::MAX_HEADER_BYTES, 'h'), Reader::MAX_HEADER_BYTES,
         Reader::Fault::HeaderTooLarge},
    };
    for (const Case& c : cases) {
        // Only the first 30 bytes label the case; the last one is hundreds of kilobytes long.
        SCOPED_TRACE(c.bytes.substr(0, 30));
        Reader reader;
        // The size serves as the "never failed" mark. A case that never fails then reports its
        // length and mismatches failsAt.
        size_t failedAt = c.bytes.size();
        // Feeding stops at the first Error, so failedAt is that byte's index and later bytes are
        // never fed.
        for (size_t i = 0; i < c.bytes.size() && failedAt == c.bytes.size(); ++i) {
            if (reader.feed(&c.bytes[i], 1) == Reader::Status::Error) failedAt = i;
        }
        EXPECT_EQ(failedAt, c.failsAt);
        // Besides failing at the right byte, the reader must name the reason for the failure.
        EXPECT_EQ(reader.fault(), c.fault);
    }
}

// What a redirect needs: the final reply's code and its Location.
TEST(KHTTPReplyReaderTest, TellsTheFinalStatusCodeAndLocation) {
    struct Case {
        std::string reply;
        int code;
        const char* location;
    };
    // The first Location wins over a repeated one, and names are matched regardless of case. An
    // interim reply's Location does not carry over to the final one. Location is still given for a
    // 304 and for a malformed code, but an X-Location is not a Location. The code is -1 when the
    // status line is malformed or the header never ended.
    const Case cases[] = {
        {"HTTP/1.1 308 Permanent Redirect\r\nLocation: \t/new?x=1 \r\nContent-Length: 0\r\n\r\n",
         308, "/new?x=1"},
        {"HTTP/1.1 301 Moved\nlocation:https://b.test/\n\n", 301, "https://b.test/"},
        {"HTTP/1.1 302 Found\r\nLOCATION: /first\r\nLocation: /second\r\n\r\n", 302, "/first"},
        {"HTTP/1.1 100 Continue\r\nLocation: /interim\r\n\r\nHTTP/1.1 307 T\r\n\r\n", 307, ""},
        {"HTTP/1.1 304 Not Modified\r\nLocation: /x\r\n\r\n", 304, "/x"},
        {"HTTP/1.1 200 OK\r\nX-Location: /x\r\n\r\n", 200, ""},
        {"HTTP/1.1 30x Odd\r\nLocation: /x\r\n\r\n", -1, "/x"},
        {"HTTP/1.1 308 Permanent Redirect\r\nLocation: /x", -1, ""},
    };
    for (const Case& c : cases) {
        Reader reader;
        // Feeding single bytes checks that the code and Location survive arbitrary splits of the
        // status line and header.
        for (const char byte : c.reply) reader.feed(&byte, 1);
        // The final reply's code is expected, never the interim 100.
        EXPECT_EQ(reader.statusCode(), c.code) << c.reply;
        EXPECT_EQ(reader.location(), c.location) << c.reply;
    }
}

}  // namespace
