/*
 * Tests how build_property_batches splits a catalogue's files into request batches for the svn and
 * HTTP protocols. For svn, each batch holds whole get-file requests and closes once it passes
 * 32000 bytes. For HTTP, each batch holds at most 96 PROPFIND requests. Before batching, a file is
 * left out (download 0) when its local copy matches the catalogue MD5, and also its mode when the
 * report gave the properties. The fill and settings helpers build the catalogue and the connection
 * that each test passes in.
 */
#include "fetch/fetch.h"

#include "../svn/canned_server.h"
#include "dav/dav.h"
#include "local/local.h"
#include "svn/svn.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

// A catalogue of count files named by their index, with paths of the
// given length.
static void
fill(catalogue& cat, int count, size_t name_length = 8)
{
	for (int i = 0; i < count; i++) {
		file_node& node = new_file_node(cat);
		std::string number = std::to_string(i);
		// Padding with 'f' gives every path the length name_length + 1; for example, name_length 8
		// and i = 42 give "/ffffff42".
		node.path = "/" + std::string(name_length - number.size(), 'f') + number;
		node.dav().href = "/repo/!svn/ver/3/head" + node.path;
	}
}

static connection
settings(uint32_t protocol, const std::string& target)
{
	connection conn;
	conn.protocol = protocol;
	// Any protocol other than protocol_svn gets the WebDAV operations.
	conn.ops = protocol == protocol_svn ? &svn_protocol : &webdav_protocol;
	conn.revision = 3;
	conn.host = "svn.example.org";
	conn.path_target = target;
	return conn;
}

TEST(BuildPropertyBatches, SvnBatchesCloseAfterPassing32000Bytes)
{
	temporary_directory target;
	connection conn = settings(protocol_svn, target.path);
	for (size_t name_length : {8, 300, 3000}) {
		catalogue cat;
		command_batches batches;
		digest_cache digests;
		fill(cat, 200, name_length);
		build_property_batches(conn, cat, batches, digests);
		// All paths share one length, so every request has this same size; the length prefix
		// name_length + 1 is the path's length, slash included.
		size_t request = ("( get-file ( " + std::to_string(name_length + 1) + ":" + cat.file[0].path +
		    " ( 3 ) true false false ) )\n").size();
		int32_t total = 0;
		for (size_t i = 0; i < batches.size(); i++) {
			total += batches[i].requests;
			// Every request is whole; a batch ends with the request that
			// takes it past 32000 bytes, however long that one is.
			EXPECT_EQ(batches[i].text.size(), request * batches[i].requests) << name_length;
			// Only the last batch may stay under 32000 bytes. Each earlier batch must pass that
			// limit, and must have been within it before its last request was added.
			if (i + 1 < batches.size()) {
				EXPECT_GT(batches[i].text.size(), 32000u);
				EXPECT_LE(batches[i].text.size() - request, 32000u);
			}
		}
		EXPECT_EQ(total, 200);
		EXPECT_EQ(batches[0].text.substr(0, request), "( get-file ( " + std::to_string(name_length + 1) + ":" +
		    cat.file[0].path + " ( 3 ) true false false ) )\n");
	}
}

TEST(BuildPropertyBatches, HttpBatchesHold96Requests)
{
	temporary_directory target;
	connection conn = settings(protocol_http, target.path);
	conn.port = 80;
	// Expected requests per batch for a number of files; for example, 200 files give 96 + 96 + 8.
	struct {
		int files;
		std::vector<int32_t> counts;
	} cases[] = {
		{0, {}},
		{95, {95}},
		{96, {96}},
		{97, {96, 1}},
		{200, {96, 96, 8}},
	};
	for (auto& c : cases) {
		catalogue cat;
		command_batches batches;
		digest_cache digests;
		// With 600-character paths, 96 requests already exceed 32000 bytes, so these splits show a
		// count limit rather than the svn byte limit.
		fill(cat, c.files, 600);
		build_property_batches(conn, cat, batches, digests);
		std::vector<int32_t> counts;
		for (const request_batch& batch : batches)
			counts.push_back(batch.requests);
		EXPECT_EQ(counts, c.counts) << c.files;
		for (int32_t i = 0; i < cat.count(); i++)
			EXPECT_EQ(cat.file[i].download, 1);
		if (c.files > 0) {
			// Compares the first request's header up to its blank line; the + 4 keeps the closing
			// CRLF CRLF.
			EXPECT_EQ(batches[0].text.substr(0, batches[0].text.find("\r\n\r\n") + 4),
			    "PROPFIND " + cat.file[0].dav().href + " HTTP/1.1\r\nDepth: 1\r\nHost: svn.example.org\r\n\r\n");
		}
	}
}

TEST(BuildPropertyBatches, HttpLeavesCurrentFilesOut)
{
	temporary_directory target;
	connection conn = settings(protocol_http, target.path);
	catalogue cat;
	command_batches batches;
	digest_cache digests;
	fill(cat, 3);
	// The second file is current, the first differs, the third is missing.
	for (int i = 0; i < 2; i++) {
		// Files 0 and 1 hold "same" on disk. Only file 1's catalogue MD5 is the hash of "same",
		// and file 2 has no local copy.
		FILE* local = fopen((target.path + cat.file[i].path).c_str(), "w");
		fputs("same", local);
		fclose(local);
		// Mode 0644 matches the catalogue's non-executable files, so only the content decides
		// here.
		chmod((target.path + cat.file[i].path).c_str(), 0644);
		std::string md5 = md5_hex(i == 1 ? "same" : "other", i == 1 ? 4 : 5);
		memcpy(cat.file[i].md5, md5.c_str(), 33);
	}
	build_property_batches(conn, cat, batches, digests);
	ASSERT_EQ(batches.size(), 1u);
	EXPECT_EQ(batches[0].requests, 2);
	EXPECT_EQ(cat.file[0].download, 1);
	EXPECT_EQ(cat.file[1].download, 0);
	EXPECT_EQ(cat.file[2].download, 1);
}

TEST(BuildPropertyBatches, HttpFetchesACurrentFileWhoseModeChangedWhenTheReportSaysSo)
{
	// {props_known, executable in the repository, local mode, fetched}
	const std::tuple<uint8_t, uint8_t, mode_t, uint8_t> cases[] = {
		{1, 0, 0755, 1},
		{1, 1, 0644, 1},
		{1, 1, 0755, 0},
		{0, 0, 0755, 0},	// no inline properties: the mode cannot be judged
	};
	for (const auto& [known, executable, mode, fetched] : cases) {
		// Each case gets a fresh target, so no earlier case's file or mode carries over.
		temporary_directory target;
		connection conn = settings(protocol_http, target.path);
		catalogue cat;
		command_batches batches;
		digest_cache digests;
		fill(cat, 1);
		std::string local_path = target.path + cat.file[0].path;
		FILE* local = fopen(local_path.c_str(), "w");
		fputs("same", local);
		fclose(local);
		chmod(local_path.c_str(), mode);
		memcpy(cat.file[0].md5, md5_hex("same", 4).c_str(), 33);
		cat.file[0].props_known = known;
		cat.file[0].executable = executable;
		build_property_batches(conn, cat, batches, digests);
		EXPECT_EQ(cat.file[0].download, fetched) << int(known) << int(executable) << mode;
		// Properties from the report leave nothing to ask for file by file.
		int32_t requests = batches.empty() ? 0 : batches[0].requests;
		EXPECT_EQ(requests, known ? 0 : fetched) << int(known) << int(executable) << mode;
	}
}
