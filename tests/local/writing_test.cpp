// The file writer: text taken in pieces with "$FreeBSD$" expanded across
// their boundaries, the old file replaced by a rename and never written
// through, an uncommitted writer leaving the old file as it was, and the
// temporaries of an interrupted run.

#include "local/local.h"

#include "test_support.h"

#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string expansion = ": head/x.c 7 2024-05-01 10:00:00Z bob ";

// The names in folder.
std::set<std::string>
names_in(const std::string& folder)
{
	std::set<std::string> names;
	DIR* dir = opendir(folder.c_str());
	while (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr)
		if (entry->d_name != "."s && entry->d_name != ".."s)
			names.insert(entry->d_name);
	if (dir != nullptr)
		closedir(dir);
	return names;
}

class FileWriter : public testing::Test {
protected:
	FileWriter() { conn.verbosity = 0; }

	// Writes the pieces of text into /file as a regular file with the
	// expansion; returns what is on disk after the commit.
	std::string
	write_pieces(const std::vector<std::string>& pieces)
	{
		file_writer writer(conn, folder.path, "/file", false, expansion);
		for (const std::string& piece : pieces)
			writer.take(piece);
		writer.commit(false);
		return read_text(folder.path + "/file");
	}

	temporary_folder folder;
	settings conn;
};

// Each text cut at every byte, and fed a byte at a time, writes what the
// whole text writes; the MD5 is of the text as the repository holds it.
TEST_F(FileWriter, KeywordsExpandAcrossPieces)
{
	const struct {
		const char* name;
		std::string text;
		std::string written;	// E stands for the expansion
	} cases[] = {
		{"one keyword", "a $FreeBSD$ b\n", "a $FreeBSDE$ b\n"},
		{"keywords sharing a dollar", "$FreeBSD$FreeBSD$", "$FreeBSDE$FreeBSDE$"},
		{"a dollar that opens no keyword", "$$Free$FreeBS$FreeBSD$", "$$Free$FreeBS$FreeBSDE$"},
		{"keyword cut by the end", "x $FreeBSD", "x $FreeBSD"},
		{"keyword after a NUL byte", "$FreeBSD$\0$FreeBSD$"s, "$FreeBSDE$\0$FreeBSD$"s},
		{"a NUL inside a keyword", "$Free\0BSD$ $FreeBSD$"s, "$Free\0BSD$ $FreeBSD$"s},
		{"an expanded keyword stays", "$FreeBSD: x $", "$FreeBSD: x $"},
	};
	for (const auto& c : cases) {
		std::string written = c.written;
		for (size_t at; (at = written.find("FreeBSDE")) != std::string::npos;)
			written.replace(at + 7, 1, expansion);
		for (size_t cut = 0; cut <= c.text.size(); cut++)
			EXPECT_EQ(write_pieces({c.text.substr(0, cut), c.text.substr(cut)}), written) << c.name << " cut at " << cut;
		std::vector<std::string> bytes;
		for (char b : c.text)
			bytes.emplace_back(1, b);
		EXPECT_EQ(write_pieces(bytes), written) << c.name << " a byte at a time";
		file_writer writer(conn, folder.path, "/file", false, expansion);
		writer.take(c.text.substr(0, 3));
		writer.take(c.text.substr(3));
		EXPECT_EQ(writer.md5(), md5_hex(c.text.data(), c.text.size())) << c.name;
		EXPECT_EQ(writer.size(), static_cast<int64_t>(c.text.size())) << c.name;
	}
}

// A writer destroyed or discarded before its commit (a text whose MD5 did
// not match) leaves the old file, its inode and mode, and no temporary.
TEST_F(FileWriter, UncommittedLeavesTheOldFile)
{
	std::string path = folder.path + "/file";
	write_text(path, "old\n");
	chmod(path.c_str(), 0755);
	struct stat before;
	ASSERT_EQ(lstat(path.c_str(), &before), 0);
	{
		file_writer writer(conn, folder.path, "/file", false, "");
		writer.take("new text\n");
		EXPECT_EQ(names_in(folder.path).size(), 2u);	// the file and a temporary
	}
	{
		file_writer writer(conn, folder.path, "/file", false, "");
		writer.take("new text\n");
		writer.discard();
		EXPECT_EQ(names_in(folder.path), std::set<std::string>{"file"});
	}
	struct stat after;
	ASSERT_EQ(lstat(path.c_str(), &after), 0);
	EXPECT_EQ(read_text(path), "old\n");
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_EQ(after.st_mode, before.st_mode);
	EXPECT_EQ(names_in(folder.path), std::set<std::string>{"file"});
}

// A run that ends on an error removes the temporaries of its open writers.
TEST_F(FileWriter, ExitRemovesTemporaries)
{
	std::string path = folder.path + "/file";
	write_text(path, "old\n");
	EXPECT_EXIT({
		file_writer writer(conn, folder.path, "/file", false, "");
		writer.take("new\n");
		exit(names_in(folder.path).size() == 2 ? 1 : 2);
	}, testing::ExitedWithCode(1), "");
	EXPECT_EQ(names_in(folder.path), std::set<std::string>{"file"});
	EXPECT_EQ(read_text(path), "old\n");
}

// The old file is replaced, never written through: another name of it
// keeps its text and mode, whether the new one is a file or a link, and a
// mode change of a file with another name leaves that name's mode too.
TEST_F(FileWriter, OtherNamesOfTheOldFileKeepTheirText)
{
	std::string path = folder.path + "/file";
	std::string other = folder.path + "/other";
	for (bool special : {false, true}) {
		write_text(other, "victim\n");
		chmod(other.c_str(), 0600);
		unlink(path.c_str());
		ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
		file_node node;
		node.special = special;
		node.executable = 1;
		std::string text = special ? "link other" : "new\n";
		write_file(conn, node, path, text.data(), static_cast<int64_t>(text.size()));
		struct stat status;
		ASSERT_EQ(lstat(other.c_str(), &status), 0);
		EXPECT_EQ(read_text(other), "victim\n") << special;
		EXPECT_EQ(status.st_mode & 07777, 0600u) << special;
		EXPECT_EQ(status.st_nlink, 1u) << special;
		ASSERT_EQ(lstat(path.c_str(), &status), 0);
		EXPECT_EQ(special ? S_ISLNK(status.st_mode) : (status.st_mode & 07777) == 0755, true) << special;
	}

	unlink(path.c_str());
	ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
	local_status changed = change_file_mode(conn, folder.path, "/file", true);
	struct stat status;
	ASSERT_EQ(lstat(other.c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0600u);
	EXPECT_NE(changed.inode, status.st_ino);
	EXPECT_EQ(changed.mode & 07777, 0755u);
	EXPECT_EQ(read_text(path), "victim\n");
	// A file of one name keeps its inode: only its mode changes.
	ASSERT_EQ(lstat(path.c_str(), &status), 0);
	changed = change_file_mode(conn, folder.path, "/file", false);
	EXPECT_EQ(changed.inode, status.st_ino);
	EXPECT_EQ(changed.mode & 07777, 0644u);
}

// A link in the way to a file's directory is never followed: the write
// ends the run, and nothing appears where the link points.
TEST_F(FileWriter, NeverWritesThroughALinkedDirectory)
{
	temporary_folder outside;
	ASSERT_EQ(symlink(outside.path.c_str(), (folder.path + "/sub").c_str()), 0);
	EXPECT_EXIT({
		file_writer writer(conn, folder.path, "/sub/file", false, "");
		writer.take("x");
		writer.commit(false);
	}, testing::ExitedWithCode(1), err_text("write file failure " + folder.path + "/sub/file"));
	EXPECT_EQ(mkdir_beneath(folder.path, "/sub/dir", 0755), -1);
	EXPECT_EQ(unlink_beneath(folder.path, "/sub/kept", 0), -1);
	write_text(outside.path + "/kept", "kept\n");
	EXPECT_EQ(unlink_beneath(folder.path, "/sub/kept", 0), -1);
	EXPECT_EQ(names_in(outside.path), std::set<std::string>{"kept"});
}

TEST(Temporaries, NamesAndRemoval)
{
	const struct {
		const char* name;
		bool temporary;
	} names[] = {
		{".file.trelk-a1b2c3", true},
		{".a.trelk-000000", true},
		{"file.trelk-a1b2c3", false},
		{".file.trelk-a1b2c", false},
		{".file.trelk-A1B2C3", false},
		{".file.trelk-a1b2c3d", false},
		{".trelk-a1b2c3", false},
	};
	for (const auto& n : names)
		EXPECT_EQ(is_temporary_name(n.name), n.temporary) << n.name;

	temporary_folder folder;
	mkdir((folder.path + "/d").c_str(), 0755);
	for (const char* name : {"/d/.a.trelk-abcdef", "/d/.b.trelk-123456", "/d/a", "/.c.trelk-abcdef"})
		write_text(folder.path + name, "x");
	remove_temporaries(folder.path, "/d", [](const std::string& path) { return path == "/d/.b.trelk-123456"; });
	EXPECT_EQ(names_in(folder.path + "/d"), (std::set<std::string>{".b.trelk-123456", "a"}));
	EXPECT_EQ(names_in(folder.path), (std::set<std::string>{".c.trelk-abcdef", "d"}));
}

}	// namespace
