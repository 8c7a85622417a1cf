// trelk: bring a local tree up to date with one revision of a Subversion
// repository, over svn://, http:// or https://, without a working copy.
//
// main is the run, one phase after the other; each phase lives in the
// subsystem that owns it.

#include "dav/dav.h"
#include "fetch/fetch.h"
#include "local/local.h"
#include "progress/progress.h"
#include "run/run.h"
#include "svn/svn.h"
#include "transport/transport.h"

#include <err.h>
#include <time.h>

#include <new>
#include <optional>

#ifndef TRELK_CONF
#define TRELK_CONF "/usr/local/etc/trelk.conf"
#endif

// The full run: lists the branch and fetches what differs.  While the
// server works on the listing, trelk scans the target (done at the latest
// before the listing changes anything) and then reads the files the last
// run wrote.
static void
list_and_fetch(connection& conn, catalogue& cat, path_sets& sets, digest_cache& digests)
{
	command_batches batches;

	sets.scan = {*conn.path_target, conn.trim_tree != 0 || conn.extra_files != 0, false};
	plan_local_digests(digests, *conn.path_target, sets.known_set);
	conn.idle_work = [&sets, &digests] {
		if (!sets.scan.done) {
			complete_local_scan(sets);
			return true;
		}
		return digest_next_local_file(digests);
	};
	list_branch(conn, cat, sets);
	build_property_batches(conn, cat, batches, digests);
	get_files(conn, cat, batches, digests);
}

// The run, from the command line to the installed list and state.
static int
run(int argc, char* argv[])
{
	// Start: an empty catalogue, the values at start.
	catalogue cat;
	path_sets sets;
	digest_cache digests;
	connection conn;
	struct timespec run_start;
	clock_gettime(CLOCK_REALTIME, &run_start);

	// Command line and settings.
	const char* section = check_section(argc, argv, TRELK_CONF);
	handle_status_requests(section, bytes_received);
	load_configuration(conn, TRELK_CONF, section);
	apply_options(conn, argc, argv);
	finish_settings(conn, TRELK_CONF);
	conn.ops = conn.protocol == protocol_svn ? &svn_protocol : &webdav_protocol;
	run_memory().set_limit(static_cast<uint64_t>(conn.memory_limit) << 20);

	// Directories, known files, response buffer: no traffic yet.  One run
	// of a section at a time: the lock is taken before anything else is
	// read or written.  -n only reads the list, which a rename replaces
	// whole, so it may show the revision while another run holds the lock
	// (and then makes nothing); when it goes on to update, it needs the
	// lock like any run.
	ensure_directory(*conn.path_work);
	make_list_paths(conn, section);
	section_lock lock(conn);
	if (!conn.show_revision)
		lock.require(section);
	if (lock.held())
		ensure_directory(*conn.path_target);
	load_known_files(conn, sets.known_set);
	lock.require(section);
	refuse_work_directory_in_trimmed_target(conn);
	conn.response = response_buffer(initial_response_capacity);

	// Connect and open the repository.  A target with nothing in it takes
	// every text in one stream; a tree the last run left in a state it
	// recorded asks only for what changed since.  Should either fail, the
	// full run below goes on from what it wrote.
	conn.fresh_target = sets.known_set.empty() && is_empty_directory(*conn.path_target);
	bool streamed = can_stream_tree(conn, sets);
	std::optional<tree_state> recorded = recorded_tree_state(conn);
	reset_connection(conn);
	conn.ops->open(conn);
	print_header(conn);
	bool done = false;
	bool failed = false;
	std::optional<tree_state> state = usable_tree_state(conn, sets.known_set, std::move(recorded));
	if (streamed)
		failed = !(done = stream_files(conn, cat, sets));
	else if (state) {
		state_update outcome = update_from_state(conn, cat, sets, *state);
		if (outcome == state_update::unchanged) {
			close_connection(conn);
			return 0;
		}
		done = outcome == state_update::updated;
		failed = outcome == state_update::failed;
	}
	if (failed)
		reopen_for_full_run(conn, cat);
	// The state has served: what the run records next comes from the
	// catalogue.
	state.reset();
	if (!done)
		list_and_fetch(conn, cat, sets, digests);

	// Record, stamp and clean up; the known-files list and the state are
	// replaced last, the state after the list that it must match.
	bool state_written = record_tree_state(conn, cat, sets, run_start);
	save_known_files(conn, cat, sets);
	write_revision_stamp(conn);
	clean_local_tree(conn, sets);
	close_connection(conn);
	install_known_files(conn);
	keep_tree_state(conn, state_written);
	return 0;
}

// Memory that runs out where the budget did not foresee it ends the run as
// any failure does, before the list and the state are replaced: the next
// run starts from the old ones.
int
main(int argc, char* argv[])
{
	try {
		return run(argc, argv);
	} catch (const std::bad_alloc&) {
		const std::string& file = run_memory().in_hand();
		if (file.empty())
			errx(1, "out of memory");
		errx(1, "%s: out of memory", printable_text(file).c_str());
	}
}
