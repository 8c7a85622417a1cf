// Writing beneath the target: directories opened from the target down
// without following links, and files written in pieces into a temporary
// that replaces the old file in one rename.

#include "local/local.h"

#include <sys/stat.h>

#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

static constexpr std::string_view keyword_open = "$FreeBSD";
static constexpr std::string_view temporary_mark = ".trelk-";
static constexpr size_t temporary_letters = 6;

// Bytes gathered before a write, when keywords are expanded.
static constexpr size_t gathered_bytes = size_t(64) << 10;

// The longest text of a special node: "link " and a target of a path's
// greatest length, with room to spare.
static constexpr size_t largest_link_text = 65536;

// A directory opened beneath the target never follows a link; where the
// system can also hold the lookup beneath the descriptor, it does.
#ifdef O_RESOLVE_BENEATH
static constexpr int beneath_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RESOLVE_BENEATH;
#else
static constexpr int beneath_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

namespace {

// The chain of directories last opened: the target, then each directory
// below it down to the last parent asked for, each opened from the one
// before.  A file of a sibling directory reopens only what differs.
struct directory_chain {
	std::string target;
	std::vector<std::string> names;	// below the target
	std::vector<int> fds;		// fds[0] the target, fds[i] names[i - 1]

	void close_from(size_t keep)
	{
		while (fds.size() > keep) {
			close(fds.back());
			fds.pop_back();
		}
		names.resize(fds.empty() ? 0 : fds.size() - 1);
	}
};

directory_chain chain;

// The writers not yet committed nor discarded: a run that ends on an
// error (exit, which skips their destructors) removes what they made.
std::vector<file_writer*> open_writers;

void
discard_open_writers()
{
	while (!open_writers.empty())
		open_writers.back()->discard();
}

void
register_writer(file_writer* writer)
{
	static bool registered = false;
	if (!registered && atexit(discard_open_writers) == 0)
		registered = true;
	open_writers.push_back(writer);
}

void
unregister_writer(file_writer* writer)
{
	auto found = std::find(open_writers.begin(), open_writers.end(), writer);
	if (found != open_writers.end())
		open_writers.erase(found);
}

} // namespace

void
forget_parent_directories()
{
	chain.close_from(0);
	chain.target.clear();
}

// Splits the directory part of relative ("/a/b/c": a and b) into names;
// false for a path that does not begin with "/" or names "." or "..".
static bool
split_directories(std::string_view relative, std::vector<std::string_view>& names, std::string& name)
{
	if (relative.size() < 2 || relative.front() != '/')
		return false;
	size_t last = relative.rfind('/');
	name = relative.substr(last + 1);
	if (name.empty() || name == "." || name == "..")
		return false;
	for (size_t start = 1; start <= last; ) {
		size_t slash = relative.find('/', start);
		std::string_view part = relative.substr(start, slash - start);
		if (part.empty() || part == "." || part == "..")
			return false;
		names.push_back(part);
		start = slash + 1;
	}
	return true;
}

int
parent_directory(const std::string& target, std::string_view relative, std::string& name)
{
	std::vector<std::string_view> names;
	if (!split_directories(relative, names, name)) {
		errno = ENOENT;
		return -1;
	}
	if (chain.target != target || chain.fds.empty()) {
		forget_parent_directories();
		// The target itself may be a link to a directory, as the
		// settings allow; nothing below it may.
		int fd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd == -1)
			return -1;
		chain.target = target;
		chain.fds.push_back(fd);
	}
	size_t same = 0;
	while (same < names.size() && same < chain.names.size() && chain.names[same] == names[same])
		same++;
	chain.close_from(same + 1);
	for (size_t i = same; i < names.size(); i++) {
		int fd = openat(chain.fds.back(), std::string(names[i]).c_str(), beneath_flags);
		if (fd == -1)
			return -1;
		chain.fds.push_back(fd);
		chain.names.emplace_back(names[i]);
	}
	return chain.fds.back();
}

int
unlink_beneath(const std::string& target, std::string_view relative, int flags)
{
	std::string name;
	int directory = parent_directory(target, relative, name);
	if (directory == -1)
		return -1;
	int result = unlinkat(directory, name.c_str(), flags);
	// A directory removed may be one the chain holds open.
	if (result == 0 && (flags & AT_REMOVEDIR) != 0)
		forget_parent_directories();
	return result;
}

int
mkdir_beneath(const std::string& target, std::string_view relative, mode_t mode)
{
	std::string name;
	int directory = parent_directory(target, relative, name);
	return directory == -1 ? -1 : mkdirat(directory, name.c_str(), mode);
}

bool
is_temporary_name(std::string_view name)
{
	if (name.size() < 2 + temporary_mark.size() + temporary_letters || name.front() != '.')
		return false;
	std::string_view tail = name.substr(name.size() - temporary_letters - temporary_mark.size());
	if (!tail.starts_with(temporary_mark))
		return false;
	return std::all_of(tail.begin() + temporary_mark.size(), tail.end(),
	    [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

void
remove_temporaries(const std::string& target, const std::string& relative_directory,
    const std::function<bool(const std::string&)>& keep)
{
	std::string name;
	int directory = parent_directory(target, relative_directory + "/x", name);
	int fd = directory == -1 ? -1 : fcntl(directory, F_DUPFD_CLOEXEC, 0);
	DIR* stream = fd == -1 ? nullptr : fdopendir(fd);
	if (stream == nullptr) {
		if (fd != -1)
			close(fd);
		return;
	}
	dir_handle dir(stream);
	std::vector<std::string> found;
	while (struct dirent* entry = readdir(dir.get()))
		if (is_temporary_name(entry->d_name) && !keep(relative_directory + "/" + entry->d_name))
			found.emplace_back(entry->d_name);
	for (const std::string& temporary : found)
		(void)unlinkat(dirfd(dir.get()), temporary.c_str(), 0);
}

// A new temporary name for name: "." + name (cut to leave room within a
// name's greatest length) + ".trelk-" + six random letters or digits.
static std::string
temporary_name(const std::string& name)
{
	static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
	static constexpr size_t longest = 255 - 1 - temporary_mark.size() - temporary_letters;

	std::string temporary = "." + name.substr(0, longest);
	temporary += temporary_mark;
	for (size_t i = 0; i < temporary_letters; i++)
		temporary += letters[arc4random_uniform(sizeof(letters) - 1)];
	return temporary;
}

// The most names tried for a temporary before the run gives up.
static constexpr int temporary_attempts = 64;

// Makes a new temporary beside name in directory with make (which creates
// the given name and returns -1 with errno on failure) and returns the
// result; the name taken is left in temporary.
template <typename Make>
static int
make_temporary(const std::string& name, std::string& temporary, Make make)
{
	for (int attempt = 0; attempt < temporary_attempts; attempt++) {
		temporary = temporary_name(name);
		int result = make(temporary.c_str());
		if (result != -1 || errno != EEXIST)
			return result;
	}
	return -1;
}

file_writer::file_writer(const settings& conn, const std::string& target, std::string_view relative, bool special,
    std::string expansion)
    : conn_(conn), path_(target + std::string(relative)), special_(special), fresh_(conn.fresh_target),
      expansion_(std::move(expansion))
{
	MD5Init(&md5_);
	register_writer(this);
	int directory = parent_directory(target, relative, name_);
	if (directory != -1)
		directory_ = fcntl(directory, F_DUPFD_CLOEXEC, 0);
	// A link's failure names its target, known once it is committed.
	if (directory_ == -1)
		failure_ = errno;
	else if (!special_)
		open_file();
	if (failure_ != 0 && !special_)
		err(1, "write file failure %s", path_.c_str());
}

file_writer::~file_writer()
{
	discard();
	unregister_writer(this);
	if (directory_ != -1)
		close(directory_);
}

// Creates the file: in place in a fresh target, where nothing stands yet
// (something that appeared meanwhile is never opened), else a temporary.
// O_NONBLOCK keeps an open from waiting, should a pipe appear.
void
file_writer::open_file()
{
	static constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

	if (fresh_) {
		fd_ = openat(directory_, name_.c_str(), flags, 0644);
		if (fd_ != -1)
			return;
		if (errno != EEXIST)
			err(1, "write file failure %s", path_.c_str());
	}
	fd_ = make_temporary(name_, temporary_, [this](const char* temporary) {
		return openat(directory_, temporary, flags, 0600);
	});
	if (fd_ == -1)
		err(1, "write file failure %s", path_.c_str());
}

void
file_writer::take(std::string_view piece)
{
	taken_ += static_cast<int64_t>(piece.size());
	for (std::string_view rest = piece; !rest.empty();) {
		// MD5Update counts in 32 bits.
		std::string_view part = rest.substr(0, size_t(1) << 30);
		MD5Update(&md5_, reinterpret_cast<const unsigned char*>(part.data()), part.size());
		rest.remove_prefix(part.size());
	}
	if (special_) {
		if (link_text_too_long(piece))
			return;
		pending_.append(piece);
		return;
	}
	if (expansion_.empty() || text_ended_) {
		flush();
		if (!write_all(fd_, piece))
			err(1, "write file failure %s", path_.c_str());
		return;
	}
	const char* nul = static_cast<const char*>(memchr(piece.data(), '\0', piece.size()));
	size_t text = nul != nullptr ? static_cast<size_t>(nul - piece.data()) : piece.size();
	expand(piece.substr(0, text));
	if (nul != nullptr) {
		// The text part ends here: what was held back is plain text.
		put(keyword_open.substr(0, matched_));
		matched_ = 0;
		text_ended_ = true;
		put(piece.substr(text));
	}
	if (pending_.size() >= gathered_bytes)
		flush();
}

// True when a special node's text would grow past any link's: the rest of
// it is not kept, and commit makes no link of it.
bool
file_writer::link_text_too_long(std::string_view piece)
{
	if (pending_.size() + piece.size() <= largest_link_text)
		return false;
	pending_ = "too long";
	return true;
}

// Writes text, which holds no NUL, with each "$FreeBSD$" expanded to
// "$FreeBSD" + expansion + "$".  A piece may end inside a keyword: the part
// matched so far is held back (matched_) until the next piece decides.
// The closing "$" may open the next keyword, as in "$FreeBSD$FreeBSD$".
void
file_writer::expand(std::string_view text)
{
	size_t i = 0;
	while (i < text.size()) {
		if (matched_ == 0) {
			size_t dollar = text.find('$', i);
			put(text.substr(i, dollar == std::string_view::npos ? std::string_view::npos : dollar - i));
			if (dollar == std::string_view::npos)
				return;
			matched_ = 1;
			i = dollar + 1;
			continue;
		}
		char c = text[i];
		if (matched_ == keyword_open.size() && c == '$') {
			put(keyword_open);
			put(expansion_);
			matched_ = 1;
			i++;
		} else if (matched_ < keyword_open.size() && c == keyword_open[matched_]) {
			matched_++;
			i++;
		} else {
			// Not a keyword: what was held back is text, and c is
			// looked at again, since it may be a "$".
			put(keyword_open.substr(0, matched_));
			matched_ = 0;
		}
	}
}

void
file_writer::put(std::string_view bytes)
{
	pending_.append(bytes);
}

void
file_writer::flush()
{
	if (pending_.empty())
		return;
	if (!write_all(fd_, pending_))
		err(1, "write file failure %s", path_.c_str());
	pending_.clear();
}

std::string
file_writer::md5() const
{
	MD5_CTX copy = md5_;
	char digest[33];
	MD5End(&copy, digest);
	return std::string(digest, 32);
}

// Puts a link of the text "link " + target in place: made under a
// temporary name and renamed over what stands there.  A directory there
// gives way only when it is empty.
local_status
file_writer::commit_link()
{
	local_status made;
	std::string text = std::move(pending_);
	pending_.clear();
	if (!std::string_view(text).starts_with("link "))
		return made;
	std::string target(text.c_str() + 5);
	errno = failure_;
	if (failure_ != 0)
		err(1, "Cannot link %s -> %s", target.c_str(), path_.c_str());
	int result = -1;
	if (fresh_)
		result = symlinkat(target.c_str(), directory_, name_.c_str());
	if (result == -1 && (!fresh_ || errno == EEXIST)) {
		if (make_temporary(name_, temporary_, [&](const char* temporary) {
			return symlinkat(target.c_str(), directory_, temporary);
		}) == -1)
			err(1, "Cannot link %s -> %s", target.c_str(), path_.c_str());
		result = renameat(directory_, temporary_.c_str(), directory_, name_.c_str());
		if (result == -1 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)) {
			if (unlinkat(directory_, name_.c_str(), AT_REMOVEDIR) == -1)
				errx(1, "Please remove %s manually and restart trelk", path_.c_str());
			result = renameat(directory_, temporary_.c_str(), directory_, name_.c_str());
		}
	}
	if (result == -1)
		err(1, "Cannot link %s -> %s", target.c_str(), path_.c_str());
	temporary_.clear();
	unregister_writer(this);
	struct stat status;
	if (fstatat(directory_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
		made = status_of(status);
	return made;
}

// The status is taken after the rename, which changes the file's change
// time on most file systems.
local_status
file_writer::commit(bool executable)
{
	if (special_)
		return commit_link();
	put(keyword_open.substr(0, matched_));
	matched_ = 0;
	flush();
	if (fchmod(fd_, executable ? 0755 : 0644) == -1)
		err(1, "write file failure %s", path_.c_str());
	if (!temporary_.empty() && renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) == -1)
		err(1, "write file failure %s", path_.c_str());
	temporary_.clear();
	unregister_writer(this);
	struct stat status;
	if (fstat(fd_, &status) == -1)
		err(1, "write file failure %s", path_.c_str());
	int fd = fd_;
	fd_ = -1;
	if (close(fd) == -1)
		err(1, "write file failure %s", path_.c_str());
	if (conn_.verbosity != 0)
		printf(" + %s\n", path_.c_str());
	return status_of(status);
}

// A file made in place goes too: in a fresh target nothing stood there.
void
file_writer::discard()
{
	if (fd_ != -1) {
		close(fd_);
		fd_ = -1;
		(void)unlinkat(directory_, temporary_.empty() ? name_.c_str() : temporary_.c_str(), 0);
	}
	else if (!temporary_.empty())
		(void)unlinkat(directory_, temporary_.c_str(), 0);
	temporary_.clear();
	pending_.clear();
	unregister_writer(this);
}

// Copies the text of the open file from into writer, as it is.
static bool
copy_text(int from, file_writer& writer)
{
	std::string area(gathered_bytes, '\0');
	for (;;) {
		ssize_t got = read(from, area.data(), area.size());
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return false;
		if (got == 0)
			return true;
		writer.take(std::string_view(area.data(), static_cast<size_t>(got)));
	}
}

local_status
change_file_mode(const settings& conn, const std::string& target, std::string_view relative, bool executable)
{
	std::string path = target + std::string(relative);
	std::string name;
	int directory = parent_directory(target, relative, name);
	int fd = directory == -1 ? -1 : openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	struct stat status;
	if (fd == -1 || fstat(fd, &status) == -1 || !S_ISREG(status.st_mode))
		err(1, "Cannot change the mode of %s", path.c_str());
	if (status.st_nlink > 1) {
		// Its other names keep their mode: the text goes to a new file.
		settings quiet = conn;
		quiet.verbosity = 0;
		quiet.fresh_target = false;
		file_writer writer(quiet, target, relative, false, {});
		if (!copy_text(fd, writer))
			err(1, "Cannot change the mode of %s", path.c_str());
		close(fd);
		local_status written = writer.commit(executable);
		if (conn.verbosity != 0)
			printf(" + %s\n", path.c_str());
		return written;
	}
	if (fchmod(fd, executable ? 0755 : 0644) == -1 || fstat(fd, &status) == -1)
		err(1, "Cannot change the mode of %s", path.c_str());
	close(fd);
	if (conn.verbosity != 0)
		printf(" + %s\n", path.c_str());
	return status_of(status);
}
