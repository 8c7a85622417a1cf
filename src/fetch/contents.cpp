// The content phase: one content batch sent, and each of its files found
// in its region of the answers, verified and written, from the last file
// to the first.

#include "fetch/fetch.h"

#include "local/local.h"
#include "transport/transport.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <err.h>

// A failed batch is sent at most this many times in all.
static constexpr int content_attempts = 6;

// Ends the run unless md5 is the node's.
static void
check_text_md5(const connection& conn, const file_node& node, const std::string& md5)
{
	if (conn.verbosity >= 2) {
		printf("\r\x1b[0K\r");
		fflush(stdout);
	}
	if (md5 != node.md5)
		errx(1, "MD5 checksum mismatch: should be %s, calculated %s\n", node.md5, md5.c_str());
}

void
verify_file_text(const connection& conn, const file_node& node, const char* data)
{
	check_text_md5(conn, node, md5_hex(data, node.size));
}

void
commit_fetched_file(const connection& conn, file_node& node, file_writer& writer)
{
	std::string md5 = writer.md5();
	if (md5 != node.md5)
		writer.discard();
	check_text_md5(conn, node, md5);
	node.size = writer.size();
	node.written = writer.commit(node.executable != 0);
}

void
write_fetched_file(const connection& conn, file_node& node, const char* data)
{
	verify_file_text(conn, node, data);
	node.written = write_file(conn, node, *conn.path_target + node.path, data, node.size);
}

// One attempt at a content batch.  Returns false when an answer failed;
// refusal then names a GET whose status made it fail, if one did.
static bool
content_attempt(connection& conn, catalogue& cat, const std::string& content_batch, int32_t first, int32_t last, std::string& refusal)
{
	int64_t total = conn.ops->receive_contents(conn, cat, content_batch, first, last, refusal);
	if (total < 0)
		return false;
	char* base = conn.response.data();
	for (int32_t i = last; i >= first; i--) {
		file_node& node = cat.file[i];
		if (!node.download)
			continue;
		if (node.raw_size < node.size || node.raw_size > total)
			return false;
		char* region_end = base + total;
		file_writer writer(conn, *conn.path_target, node.path, node.special != 0, node.expansion);
		if (!conn.ops->take_content(conn, node, region_end - node.raw_size, region_end, writer))
			return false;
		commit_fetched_file(conn, node, writer);
		// Every search in the next region is bounded by its end; only a
		// failure message prints it up to a NUL, so one is put there.
		total -= node.raw_size;
		base[total] = '\0';
	}
	return true;
}

void
fetch_contents(connection& conn, catalogue& cat, const std::string& content_batch, int32_t batch_start, int32_t last_file)
{
	std::string refusal;

	for (int attempt = 0; attempt < content_attempts; attempt++) {
		if (attempt >= 2)
			fprintf(stderr, "Error in get files, retry #%d\n", attempt);
		refusal.clear();
		if (content_attempt(conn, cat, content_batch, batch_start, last_file, refusal))
			return;
	}
	if (!refusal.empty())
		errx(1, "%s.  Quitting.", refusal.c_str());
	errx(1, "Error in get_files.  Quitting.");
}
