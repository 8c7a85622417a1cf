// The bounded gunzip of a WebDAV body: no further than the size its
// trailer states, into the file's writer a piece at a time.

#include "dav/dav.h"

#include "../local/test_support.h"
#include "gzip_member.h"

#include <cstdint>
#include <string>

namespace {

TEST(Gunzip, InflatesNoFurtherThanTheTrailerStates)
{
	// Three hundred thousand equal bytes compress well, so the member stays small while the text
	// is far longer than the 7 bytes one case states.
	const std::string text(300000, 'z');
	temporary_folder folder;
	settings conn;
	conn.verbosity = 0;
	const struct {
		const char* name;
		std::string body;
		std::string reason;
		size_t length;
	} cases[] = {
		{"as stated", gzip_member(text), "", text.size()},
		{"an empty text", gzip_member(""), "", 0},
		{"states 7 bytes", gzip_member(text, 7), "gzip: the data inflates past the size it states", 0},
		{"states one byte less", gzip_member(text, text.size() - 1), "gzip: the data inflates past the size it states", 0},
		{"states more than it holds", gzip_member(text, text.size() + 1), "gzip: incorrect length check", 0},
		{"too short for a trailer", "\x1f\x8b\x08", "gzip: the data ends early", 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		// Each case writes through a new writer into the same folder under the name /x.
		file_writer writer(conn, folder.path, "/x", false, "");
		EXPECT_EQ(gunzip(c.body, writer, folder.path + "/x"), c.reason);
		if (c.reason.empty()) {
			EXPECT_EQ(writer.size(), static_cast<int64_t>(c.length));
			// For the empty text length is 0, so this compares the MD5 of no bytes.
			EXPECT_EQ(writer.md5(), md5_hex(text.data(), c.length));
		}
		// Even a failing case must not have written more than the whole text.
		EXPECT_LE(writer.size(), static_cast<int64_t>(text.size()));
	}
}

} // namespace
