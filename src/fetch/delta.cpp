// The update that costs what changed: the state of the last run names the
// revision the tree is at and what each file holds, the local check trusts
// the copies whose status is as recorded, and the server is asked only for
// what changed since, plus the files that drifted.

#include "fetch/fetch.h"

#include "local/local.h"
#include "progress/progress.h"
#include "transport/transport.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <err.h>

// The tick of the coarsest file system clock counted on: a file changed
// within it of the run's start may have changed after it was read.
static constexpr int64_t granularity_ns = 1000000000;

// What the delta leaves to do for one file.
enum class file_work { none, text, mode };

// True when the state lists exactly the files of the known-files list,
// with the same MD5s: a list written by another run, or edited, makes the
// state unusable.
static bool
state_matches_list(const tree_state& state, const known_path_set& known_set)
{
	if (state.files.size() != known_set.size())
		return false;
	auto known = known_set.begin();
	for (const auto& [path, entry] : state.files) {
		if (known->first != path || known->second != entry.md5)
			return false;
		++known;
	}
	return true;
}

std::optional<tree_state>
recorded_tree_state(connection& conn)
{
	if (conn.full_check != 0 || conn.ops->read_delta == nullptr)
		return std::nullopt;
	std::optional<tree_state> state = load_tree_state(tree_state_path(conn));
	if (state)
		conn.base_revision = state->revision;
	return state;
}

std::optional<tree_state>
usable_tree_state(const connection& conn, const known_path_set& known_set, std::optional<tree_state> recorded)
{
	if (!recorded || conn.uuid.empty() || recorded->uuid != conn.uuid || recorded->branch != *conn.branch ||
	    !state_matches_list(*recorded, known_set))
		return std::nullopt;
	return recorded;
}

// True when the server names the state's revision as the state recorded
// it: the same date, and the branch last changed at the same revision and
// date.  A repository restored from an older copy and committed to again,
// or a branch made anew, has a revision of that number that is another
// tree, and no delta from it can be trusted.  Says so when it is not.
static bool
revision_as_recorded(const connection& conn, const tree_state& state)
{
	auto named = conn.identities.find(state.revision);
	if (named != conn.identities.end() && named->second == state.identity)
		return true;
	if (conn.verbosity != 0)
		fprintf(stderr, "Revision %d of %s on the server is not the one this tree was brought to; checking every file.\n",
		    state.revision, conn.branch->c_str());
	return false;
}

// True when path is below, or is, the entry deleted.
static bool
lies_in(std::string_view path, std::string_view deleted)
{
	return path.starts_with(deleted) && (path.size() == deleted.size() || path[deleted.size()] == '/');
}

// The property changes of one file applied to its entry.  Returns what the
// file's local copy now needs: its text, a new mode, or nothing.
static file_work
apply_file_change(state_entry& entry, const changed_file& change)
{
	const state_entry old = entry;
	file_properties found;
	bool entry_properties = false;

	if (!change.added) {
		found.executable = entry.executable;
		found.special = entry.special;
		found.freebsd_keyword = entry.keyword;
	}
	for (const property_change& property : change.properties) {
		take_file_property(property.name, property.value, found);
		entry_properties |= property.name.starts_with("svn:entry:");
	}
	// A change of properties alone may come without the MD5 of the text,
	// which is then the one the file had.
	if (!change.md5.empty())
		entry.md5 = change.md5;
	entry.executable = found.executable;
	entry.special = found.special;
	entry.keyword = found.freebsd_keyword;
	// The expansion's revision, date and author come whenever the file
	// changed; without them it stays as it was.
	if (!entry.keyword)
		entry.expansion.clear();
	else if (change.added || entry_properties)
		entry.expansion = file_expansion_text(found, change.repository_path);
	if (change.added || entry.md5 != old.md5 || entry.special != old.special || entry.expansion != old.expansion)
		return file_work::text;
	return entry.executable != old.executable ? file_work::mode : file_work::none;
}

// What the delta leaves to do, by path, the changes that say where the
// texts to fetch are and what they apply to, the texts it brought, and the
// files whose text stayed as it was (their form or expansion changed),
// which the local copy gives.
struct delta_work {
	std::map<std::string, file_work, std::less<>> files;
	std::map<std::string, const changed_file*, std::less<>> sources;
	std::map<std::string, std::string, std::less<>> texts;
	std::set<std::string, std::less<>> same_texts;
};

// Applies the delta to the state: what it deleted goes, what it added
// comes, what it changed takes its new MD5 and properties.  False when it
// changes a file the state does not hold: the full run must sort that out.
static bool
apply_delta(tree_state& state, tree_delta& delta, delta_work& work)
{
	// What lies below a deleted entry sorts together after its path and a
	// "/", but not right after the path: "/x.c" and "/x-y" come between
	// "/x" and "/x/a".
	for (const std::string& deleted : delta.deleted) {
		state.files.erase(deleted);
		for (auto at = state.files.lower_bound(deleted + "/"); at != state.files.end() && lies_in(at->first, deleted);)
			at = state.files.erase(at);
		state.directories.erase(deleted);
		for (auto at = state.directories.lower_bound(deleted + "/"); at != state.directories.end() && lies_in(*at, deleted);)
			at = state.directories.erase(at);
	}
	for (const std::string& directory : delta.added_directories)
		state.directories.insert(directory);
	for (changed_file& change : delta.files) {
		auto found = state.files.find(change.path);
		if (change.added && !is_md5_text(change.md5)) {
			fprintf(stderr, "The delta adds %s without its MD5.\n", printable_text(change.path).c_str());
			return false;
		}
		if (change.added)
			found = state.files.insert_or_assign(change.path, state_entry()).first;
		else if (found == state.files.end()) {
			fprintf(stderr, "The delta changes %s, which the last run did not write.\n", printable_text(change.path).c_str());
			return false;
		}
		md5_text old_md5 = change.added ? md5_text() : found->second.md5;
		file_work need = apply_file_change(found->second, change);
		if (need != file_work::none)
			work.files[change.path] = need;
		if (!change.href.empty())
			work.sources[change.path] = &change;
		if (change.text)
			work.texts[change.path] = std::move(*change.text);
		else if (need == file_work::text && old_md5 == found->second.md5)
			work.same_texts.insert(change.path);
	}
	return true;
}

// The catalogue of the branch at the new revision, in path order, made of
// the state's files, which it takes one by one, so that a large tree is
// never held twice; the files whose text must come are marked for
// download.
static void
catalogue_from_state(tree_state& state, const delta_work& work, catalogue& cat)
{
	for (auto at = state.files.begin(); at != state.files.end(); at = state.files.erase(at)) {
		auto& [path, entry] = *at;
		file_node& node = new_file_node(cat);
		node.path = path;
		snprintf(node.md5, sizeof(node.md5), "%s", entry.md5.c_str());
		node.executable = entry.executable;
		node.special = entry.special;
		node.keyword = entry.keyword;
		node.expansion = std::move(entry.expansion);
		node.props_known = 1;
		auto need = work.files.find(path);
		node.download = need != work.files.end() && need->second == file_work::text;
		auto source = work.sources.find(path);
		if (source != work.sources.end()) {
			node.dav().href = source->second->href;
			node.dav().base_md5 = source->second->base_md5;
			node.dav().base_href = source->second->base_href;
		}
	}
}

// Makes every directory of the branch (the ones there are only found) and
// clears the way for each file to download.
static void
make_directories(connection& conn, const tree_state& state, catalogue& cat, path_sets& sets)
{
	sets.scan = {*conn.path_target, conn.trim_tree != 0 || conn.extra_files != 0, false};
	complete_local_scan(sets);
	for (const std::string& directory : state.directories)
		make_branch_directory(conn, sets, directory, conn.ops->announces_directories);
	for (file_node& node : cat.file)
		if (node.download)
			clear_directory_for_file(conn, sets, node.path);
}

// The text of a file to write that needs no download: the delta's, or the
// local copy's when the file's text stayed as it was.
static std::optional<std::string>
text_at_hand(const connection& conn, const file_node& node, delta_work& work)
{
	auto brought = work.texts.find(node.path);
	if (brought != work.texts.end())
		return std::move(brought->second);
	if (work.same_texts.count(node.path) != 0)
		return local_base_text(node.md5, *conn.path_target + node.path);
	return std::nullopt;
}

// Writes the files whose text is at hand; the others stay to download.
static void
write_texts_at_hand(connection& conn, catalogue& cat, delta_work& work)
{
	for (int32_t i = 0; i < cat.count(); i++) {
		file_node& node = cat.file[i];
		if (!node.download)
			continue;
		std::optional<std::string> text = text_at_hand(conn, node, work);
		if (!text)
			continue;
		show_progress(conn, node.path, i, cat.count());
		node.size = static_cast<int64_t>(text->size());
		write_fetched_file(conn, node, text->data());
		node.download = 0;
	}
	work.texts.clear();
}

// The texts to download: in one stream where the protocol has one (false
// when it failed), otherwise in content batches.
static bool
fetch_texts(connection& conn, catalogue& cat)
{
	std::vector<int32_t> files;
	for (int32_t i = 0; i < cat.count(); i++)
		if (cat.file[i].download)
			files.push_back(i);
	if (conn.ops->stream_texts == nullptr) {
		command_batches none;
		digest_cache digests;
		get_files(conn, cat, none, digests);
		return true;
	}
	if (files.empty())
		return true;
	return conn.ops->stream_texts(conn, cat, files, [&conn, &cat](int32_t index, file_writer& writer) {
		file_node& node = cat.file[index];
		show_progress(conn, node.path, index, cat.count());
		commit_fetched_file(conn, node, writer);
	});
}

// Gives a file whose executable bit alone changed its new mode, without
// following a link or waiting on anything but a regular file, and reports
// it as the full run does, which writes the file afresh.
static void
change_mode(const connection& conn, file_node& node)
{
	node.written = change_file_mode(conn, *conn.path_target, node.path, node.executable != 0);
}

// Removes the temporaries that an interrupted run left beside the files
// this one writes: it wrote the same files, or some of them, since the
// state still names the revision it started from.
static void
remove_left_temporaries(const connection& conn, const catalogue& cat, const tree_state& state)
{
	std::set<std::string> directories;
	for (const file_node& node : cat.file)
		if (node.download)
			directories.insert(node.path.substr(0, node.path.rfind('/')));
	for (const std::string& directory : directories)
		remove_temporaries(*conn.path_target, directory, [&state](const std::string& path) {
			return state.files.contains(path);
		});
}

// True when the run has nothing to change: the tree is at the revision
// asked for, every copy and directory is as recorded, the delta is empty,
// and neither -t nor -f wants the walk of the tree for its extra files.
static bool
nothing_to_do(const connection& conn, const tree_state& state, const local_check& check, const tree_delta& delta)
{
	return conn.revision == state.revision && check.drifted.empty() && check.lost_directories == 0 &&
	    delta.deleted.empty() && delta.added_directories.empty() && delta.files.empty() &&
	    conn.trim_tree == 0 && conn.extra_files == 0;
}

// Leaves an unchanged tree as it is: the stamp is written only when it does
// not hold the revision, and the state only when the check read a copy
// whose status changed and trusted it again under its new status.
static void
keep_unchanged_tree(const connection& conn, const tree_state& state, const local_check& check)
{
	if (!revision_stamp_current(conn))
		write_revision_stamp(conn);
	if (check.refreshed.empty())
		return;
	std::string path = tree_state_path(conn);
	save_tree_state(path, state);
	install_tree_state(path);
}

// The known-files list matches the state, which holds all it says: it is
// let go while the tree is checked, and read again (this run holds the
// section's lock, so it is as it was) only when the run goes on to change
// something or to the full run, which both need it.
state_update
update_from_state(connection& conn, catalogue& cat, path_sets& sets, tree_state& state)
{
	sets.known_set.clear();
	local_check check = check_local_copies(*conn.path_target, state);
	tree_delta delta;
	bool read = conn.ops->read_delta(conn, state.revision, check.drifted, delta);
	if (read && !revision_as_recorded(conn, state)) {
		load_known_files(conn, sets.known_set);
		return state_update::untrusted;
	}
	if (read && nothing_to_do(conn, state, check, delta)) {
		keep_unchanged_tree(conn, state, check);
		return state_update::unchanged;
	}
	load_known_files(conn, sets.known_set);
	if (!read)
		return state_update::failed;
	// A drifted file comes back as added; one that does not has left the
	// repository since.
	for (const std::string& path : check.drifted)
		state.files.erase(path);
	delta_work work;
	if (!apply_delta(state, delta, work))
		return state_update::failed;
	catalogue_from_state(state, work, cat);
	make_directories(conn, state, cat, sets);
	remove_left_temporaries(conn, cat, state);
	write_texts_at_hand(conn, cat, work);
	if (!fetch_texts(conn, cat))
		return state_update::failed;
	for (file_node& node : cat.file) {
		auto need = work.files.find(node.path);
		if (!node.special && need != work.files.end() && need->second == file_work::mode)
			change_mode(conn, node);
	}
	return state_update::updated;
}

static int64_t
nanoseconds(const struct timespec& time)
{
	return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The status of a file's local copy for the state.  A copy is trusted next
// time when this run wrote it and nobody changed it since, or when it last
// changed well before the run began: every file of a complete run was
// either written or read whole during it.  Any other copy is read next time.
static void
take_status(const std::string& local_path, const file_node& node, const struct timespec& run_start, state_entry& entry)
{
	struct timespec looked;
	clock_gettime(CLOCK_REALTIME, &looked);
	// What this run wrote keeps the status it had then: a change since
	// gives it another, which the next run's check finds and reads.
	if (node.written.inode != 0) {
		record_local_status(entry, node.written, looked);
		return;
	}
	struct stat status;
	if (lstat(local_path.c_str(), &status) == -1) {
		forget_local_status(entry);
		return;
	}
	bool trusted = node.written.inode != 0 ? status_unchanged(node.written, status)
	    : nanoseconds(status.st_ctim) < nanoseconds(run_start) - granularity_ns;
	if (trusted)
		record_local_status(entry, status, looked);
	else
		forget_local_status(entry);
}

// True when every file of the catalogue can be recorded: its MD5 and
// properties known, and no path twice.
static bool
recordable_catalogue(const catalogue& cat)
{
	std::vector<const std::string*> paths;
	paths.reserve(cat.file.size());
	for (const file_node& node : cat.file) {
		if (!node.props_known || !is_md5_text(node.md5))
			return false;
		paths.push_back(&node.path);
	}
	auto by_path = [](const std::string* a, const std::string* b) { return *a < *b; };
	std::sort(paths.begin(), paths.end(), by_path);
	auto same = [](const std::string* a, const std::string* b) { return *a == *b; };
	return std::adjacent_find(paths.begin(), paths.end(), same) == paths.end();
}

// The state is written straight from the catalogue, one file at a time.
bool
record_tree_state(const connection& conn, const catalogue& cat, path_sets& sets, const struct timespec& run_start)
{
	auto identity = conn.identities.find(conn.revision);
	if (conn.uuid.empty() || identity == conn.identities.end() || !identity->second.known() ||
	    !recordable_catalogue(cat))
		return false;
	tree_state head{conn.uuid, *conn.branch, conn.revision, identity->second, std::move(sets.branch_dirs), {}};
	sets.branch_dirs.clear();
	size_t next = 0;
	write_tree_state(tree_state_path(conn), head, [&](std::string& file, state_entry& entry) {
		if (next == cat.file.size())
			return false;
		const file_node& node = cat.file[next++];
		entry = state_entry();
		entry.md5 = node.md5;
		entry.executable = node.executable != 0;
		entry.special = node.special != 0;
		entry.keyword = node.keyword != 0;
		entry.expansion = node.expansion;
		take_status(*conn.path_target + node.path, node, run_start, entry);
		file = node.path;
		return true;
	});
	return true;
}

void
keep_tree_state(const connection& conn, bool recorded)
{
	std::string path = tree_state_path(conn);
	if (recorded)
		install_tree_state(path);
	else if (unlink(path.c_str()) == -1 && errno != ENOENT)
		err(1, "Cannot remove %s", path.c_str());
}
