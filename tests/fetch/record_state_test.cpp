// The state a complete run records: which local copies the next run may
// trust by their status alone.

#include "fetch/fetch.h"

#include "../local/test_support.h"
#include "local/local.h"
#include "transport/transport.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

void
wait_out_the_tick()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(1200));
}

struct timespec
changed_of(const std::string& path)
{
	struct stat status;
	EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
	return status.st_ctim;
}

// A copy this run wrote is trusted while its status is the one it had
// right after; one it only read is trusted when it last changed more than
// a tick before the run began, since a clock that coarse gives an edit
// made after the reading the same times.  The checks run more than a tick
// after the last change, so that the moment they look proves nothing.
TEST(RecordTreeState, OnlyCopiesOlderThanTheRunByATickAreTrustedUnwritten)
{
	temporary_folder folder;
	temporary_folder work;
	connection conn;
	conn.known_files_old = work.path + "/section";
	conn.uuid = "13f79535-47bb-0310-9956-ffa450edef68";
	conn.branch = "base/head";
	conn.revision = 7;
	conn.identities[7] = {"2026-12-13T10:00:00.000000Z", 7, "2026-12-13T10:00:00.000000Z"};
	conn.path_target = folder.path;
	catalogue cat;
	path_sets sets;
	const char* paths[] = {"/read-old", "/written", "/written-then-changed", "/read-just-before"};
	for (const char* path : paths) {
		file_node& node = new_file_node(cat);
		node.path = path;
		snprintf(node.md5, sizeof(node.md5), "%s", md5_hex("x", 1).c_str());
		node.props_known = 1;
	}

	write_text(folder.path + "/read-old", "x");
	wait_out_the_tick();
	for (int i = 1; i < 4; i++)
		write_text(folder.path + paths[i], "x");
	// This run wrote two of them.
	for (int i = 1; i < 3; i++) {
		struct stat status;
		ASSERT_EQ(lstat((folder.path + paths[i]).c_str(), &status), 0);
		cat.file[i].written = status_of(status);
	}
	ASSERT_EQ(chmod((folder.path + "/written-then-changed").c_str(), 0600), 0);
	// The run began half a tick after the last copy changed.
	struct timespec run_start = changed_of(folder.path + "/read-just-before");
	run_start.tv_nsec += 500000000;
	if (run_start.tv_nsec >= 1000000000) {
		run_start.tv_sec++;
		run_start.tv_nsec -= 1000000000;
	}
	wait_out_the_tick();

	ASSERT_TRUE(record_tree_state(conn, cat, sets, run_start));
	std::optional<tree_state> state = load_tree_state(tree_state_path(conn) + ".new");
	ASSERT_TRUE(state.has_value());
	const std::pair<const char*, bool> trusted[] = {
	    {"/read-old", true}, {"/written", true}, {"/written-then-changed", false}, {"/read-just-before", false}};
	for (const auto& [path, expected] : trusted) {
		const state_entry& entry = state->files.at(path);
		struct stat status;
		ASSERT_EQ(lstat((folder.path + path).c_str(), &status), 0);
		// Trusted unread next time: unmarked, and the status recorded is
		// the one the copy has.
		EXPECT_EQ(!entry.hash_next && status_unchanged(entry.status, status), expected) << path;
	}
}

}	// namespace
