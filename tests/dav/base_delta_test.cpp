// Texts that come as an svndiff against the local copy or compressed: the
// GET asks for a delta only when the local copy holds the base, for gzip
// otherwise, and the answer is decoded, or taken as it is when the server
// sent the text itself.

#include "dav/dav.h"
#include "local/local.h"
#include "transport/transport.h"

#include "../local/test_support.h"
#include "gzip_member.h"

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The base and new texts share their first 40 bytes and differ only in the last five, so a delta
// of one against the other is a 40-byte copy plus 5 bytes of new data.
const std::string base_text = "The quick brown fox jumps over the lazy dog.\n";
const std::string new_text = "The quick brown fox jumps over the lazy cat.\n";
const std::string base_href = "/base/!svn/rvr/1/head/x.c";
// The exact lines base_delta_lines must give when the local copy holds the base: the base's href,
// then the svndiff codings in order of preference.
const std::string asked = "X-SVN-VR-Base: " + base_href + "\r\nAccept-Encoding: svndiff1;q=0.9,svndiff;q=0.8\r\n";

// An svndiff (version 0) of new_text: all but the last five bytes copied
// from the base, then "cat.\n" as new data.
std::string
delta_of_new_text()
{
	// In svndiff, the top two bits of each instruction byte pick its kind. 0x00|40 copies 40 bytes
	// from the source at the offset that follows (0), and 0x80|5 takes 5 bytes of new data.
	std::string instructions = {static_cast<char>(0x00 | 40), 0, static_cast<char>(0x80 | 5)};
	// The window header holds the source offset 0, source length 45, target length 45, instruction
	// length 3 and new data length 5. Each value fits in one byte, which is the single-byte form
	// of svndiff's variable-length integers.
	std::string window = {0, static_cast<char>(base_text.size()), static_cast<char>(new_text.size()),
	    static_cast<char>(instructions.size()), 5};
	return std::string("SVN\0", 4) + window + instructions + "cat.\n";
}

std::string
answer_header(const std::string& type, const std::string& coding = "")
{
	// The Content-Encoding line is left out when coding is empty, so the same helper builds both
	// plain and encoded answers.
	return "HTTP/1.1 200 OK\r\nVary: X-SVN-VR-Base\r\nContent-Type: " + type + "\r\n" +
	    (coding.empty() ? "" : "Content-Encoding: " + coding + "\r\n") + "\r\n";
}

// A target holding /x.c with base_text, and a node for it whose base is
// that text.
struct fixture {
	// Each fixture owns a fresh temporary folder, so the cases never see one another's files.
	fixture()
	{
		conn.path_target = folder.path;
		conn.verbosity = 0;
		write_text(folder.path + "/x.c", base_text);
		node.path = "/x.c";
		node.dav().href = "/base/!svn/rvr/2/head/x.c";
		node.dav().base_md5 = md5_hex(base_text.data(), base_text.size());
		node.dav().base_href = base_href;
	}

	// The text take_content finds in one answer, as written into /out.
	std::string
	located(const std::string& header, const std::string& body, const std::string& before = "")
	{
		answer = before + header + body;
		// The node's size is set to the body's length so that take_content can check the answer is
		// as long as expected.
		node.size = static_cast<int64_t>(body.size());
		char* start = answer.data();
		// The text is written to /out, not /x.c, so /x.c stays the unchanged base that callers
		// compare against.
		file_writer writer(conn, folder.path, "/out", false, "");
		if (!webdav_protocol.take_content(conn, node, start, start + answer.size(), writer))
			return "(none)";
		writer.commit(false);
		return read_text(folder.path + "/out");
	}

	temporary_folder folder;
	connection conn;
	file_node node;
	std::string answer;
};

TEST(BaseDeltaLines, AskedOnlyWhenTheLocalCopyHoldsTheBase)
{
	const std::string keyword_base = "id $FreeBSD$\n";
	const struct {
		const char* name;
		std::string local;	// the local copy; "link:" + target for a link
		std::string base;	// the base's text
		bool with_href;
		std::string lines;
	} cases[] = {
		{"the local copy is the base", base_text, base_text, true, asked},
		{"the local copy differs", new_text, base_text, true, ""},
		{"the base has no href", base_text, base_text, false, ""},
		{"an expanded keyword collapsed", "id $FreeBSD: head/x.c 1 2020-01-01 00:00:00Z dev $\n", keyword_base, true,
		    asked},
		{"a link as the repository holds it", "link:a.c", "link a.c", true, asked},
	};

	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		fixture f;
		// The file is removed first because symlink fails when the path already exists.
		unlink((f.folder.path + "/x.c").c_str());
		if (c.local.starts_with("link:"))
			ASSERT_EQ(symlink(c.local.substr(5).c_str(), (f.folder.path + "/x.c").c_str()), 0);
		else
			write_text(f.folder.path + "/x.c", c.local);
		// With a keyword, the local copy holds the expanded form and the base holds the collapsed
		// one. The delta is still asked for, so the comparison must be made on the collapsed text.
		f.node.dav().base_md5 = md5_hex(c.base.data(), c.base.size());
		if (!c.with_href)
			f.node.dav().base_href.clear();
		EXPECT_EQ(base_delta_lines(f.conn, f.node), c.lines);
		// Without a delta the text is asked for compressed.
		std::string request = webdav_protocol.content_request(f.conn, f.node);
		// Exactly one of the two lines appears in the request: the delta header when a base is
		// usable, and gzip otherwise.
		EXPECT_EQ(request.find("X-SVN-VR-Base") != std::string::npos, !c.lines.empty()) << request;
		EXPECT_EQ(request.find("\r\nAccept-Encoding: gzip\r\n") != std::string::npos, c.lines.empty()) << request;
	}
}

TEST(TakeContent, DeltaDecodedAgainstTheLocalCopyOrTextTakenWhole)
{
	const struct {
		const char* name;
		bool with_base;
		std::string type;
		std::string body;
		std::string text;
		std::string before = "";
	} cases[] = {
		{"an svndiff against the base", true, "application/vnd.svn-svndiff", delta_of_new_text(), new_text},
		{"after the line end that closes a chunked body", true, "application/vnd.svn-svndiff", delta_of_new_text(),
		    new_text, "\r\n"},
		{"the label in another case, with a parameter", true, "Application/VND.svn-svndiff; x=y", delta_of_new_text(),
		    new_text},
		{"the server sent the text itself", true, "text/plain", new_text, new_text},
		{"no base asked for: a text labelled svndiff is the text", false, "application/vnd.svn-svndiff",
		    delta_of_new_text(), delta_of_new_text()},
	};
	const struct {
		const char* name;
		std::string coding;
		std::string body;
		std::string text;
	} encoded[] = {
		{"gzip", "gzip", gzip_member(new_text), new_text},
		{"gzip in another case, an empty text", "GZip", gzip_member(""), ""},
		{"a text larger than one piece of output", "gzip", gzip_member(std::string(200000, 'a') + new_text),
		    std::string(200000, 'a') + new_text},
		{"identity", "identity", new_text, new_text},
	};

	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		fixture f;
		// With no base MD5 the request asked for no delta, so even a body labelled svndiff is kept
		// byte for byte.
		if (!c.with_base)
			f.node.dav().base_md5.clear();
		EXPECT_EQ(f.located(answer_header(c.type), c.body, c.before), c.text);
		// Decoding reads the local copy but must never change it.
		EXPECT_EQ(read_text(f.folder.path + "/x.c"), base_text);
	}
	for (const auto& c : encoded) {
		SCOPED_TRACE(c.name);
		fixture f;
		f.node.dav().base_md5.clear();
		// Each case comes after the "\r\n" that closes a chunked body, as content answers arrive
		// in a batch.
		EXPECT_EQ(f.located(answer_header("text/plain", c.coding), c.body, "\r\n"), c.text);
	}
}

TEST(TakeContentDeathTest, BrokenGzipEndsTheRunNamingTheFile)
{
	std::string body = gzip_member(new_text);
	std::string wrong_check = body;
	// Offset size-6 falls within the 4-byte CRC-32 of the gzip trailer, which precedes the 4-byte
	// size. Flipping one bit there leaves the body intact but makes the check fail.
	wrong_check[wrong_check.size() - 6] ^= 1;	// the CRC-32 of the text
	const struct {
		const char* name;
		std::string coding;
		std::string body;
		std::string reason;
	} cases[] = {
		{"a wrong check value", "gzip", wrong_check, "gzip: incorrect data check"},
		{"cut short", "gzip", body.substr(0, body.size() - 4), "gzip: the data ends early"},
		{"bytes after the end", "gzip", body + "x", "gzip: data after the end"},
		{"no gzip at all", "gzip", new_text, "gzip: incorrect header check"},
		{"a coding never asked for", "br", body, "the unknown coding br"},
	};

	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		fixture f;
		f.node.dav().base_md5.clear();
		EXPECT_EXIT(f.located(answer_header("text/plain", c.coding), c.body), testing::ExitedWithCode(1),
		    errx_text("The server sent a broken text for " + f.folder.path + "/x.c (" + c.reason + ").  Quitting."));
	}
}

TEST(TakeContentDeathTest, BrokenDeltaOrLostBaseEndsTheRunNamingTheFile)
{
	const std::string svndiff = answer_header("application/vnd.svn-svndiff");
	std::string far_copy = delta_of_new_text();
	// The stream is 17 bytes: 4 of header, 5 of window header, 3 of instructions and 5 of data.
	// Index 10 is therefore the copy's source offset, and 60 plus 40 bytes runs past the 45-byte
	// base.
	far_copy[far_copy.size() - 7] = 60;	// copies past the base's end

	{
		fixture f;
		// The version byte 7 is outside the 0, 1 and 2 the decoder reads.
		EXPECT_EXIT(f.located(svndiff, "SVN\x07"), testing::ExitedWithCode(1),
		    "The server sent a broken text for " + f.folder.path + "/x.c \\(.+\\)\\.  Quitting\\.\n$");
	}
	{
		fixture f;
		EXPECT_EXIT(f.located(svndiff, far_copy), testing::ExitedWithCode(1),
		    "The server sent a broken text for " + f.folder.path + "/x.c \\(.+\\)\\.  Quitting\\.\n$");
	}
	{
		fixture f;
		// Ten bytes hold the header and only the first byte of the window, so the stream ends in
		// the middle of a window.
		EXPECT_EXIT(f.located(svndiff, delta_of_new_text().substr(0, 10)), testing::ExitedWithCode(1),
		    "The server sent a broken text for " + f.folder.path + "/x.c \\(.+\\)\\.  Quitting\\.\n$");
	}
	{
		fixture f;
		// The local copy no longer matches base_md5, so the delta has nothing valid to apply to.
		write_text(f.folder.path + "/x.c", "edited meanwhile\n");
		EXPECT_EXIT(f.located(svndiff, delta_of_new_text()), testing::ExitedWithCode(1),
		    errx_text(f.folder.path + "/x.c changed while its delta was fetched.  Quitting."));
	}
}

} // namespace
