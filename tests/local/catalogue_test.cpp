// New catalogue nodes and the order of the path sets.

#include "local/local.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(NewFileNode, ZeroedAndKeptInPlace)
{
	catalogue cat;
	file_node& first = new_file_node(cat);
	first.path = "/first";
	EXPECT_EQ(first.md5[0], '\0');
	EXPECT_EQ(first.download + first.executable + first.special, 0);
	EXPECT_TRUE(first.expansion.empty() && first.dav().href.empty());
	// A node stays where it is while the catalogue grows: the listings
	// hold on to the node they fill in.
	while (cat.count() < 10000)
		new_file_node(cat);
	EXPECT_EQ(&first, &cat.file[0]);
	EXPECT_EQ(cat.file[0].path, "/first");
}

TEST(PathSets, ByteOrderAndFirstInsertWins)
{
	path_set set{"/a/b", "/a", "/a-b"};
	std::vector<std::string> descending(set.rbegin(), set.rend());
	EXPECT_EQ(descending, (std::vector<std::string>{"/a/b", "/a-b", "/a"}));

	path_set high{"/\xc3\xa9", "/z"};
	EXPECT_EQ(*high.begin(), "/z");	// bytes compare unsigned

	known_path_set known;
	known.emplace("/x", "first");
	known.emplace("/x", "second");
	EXPECT_EQ(known.at("/x"), "first");
}

// An erased path is gone from every look-up and from the walk, and may be
// added again with another MD5.
TEST(PathSets, KnownSetErasesAndAddsAgain)
{
	known_path_set known{{"/b", "2"}, {"/a/b", "1"}, {"/a-b", "3"}, {"/a", "0"}};
	EXPECT_EQ(known.erase("/a-b"), 1u);
	EXPECT_EQ(known.erase("/a-b"), 0u);
	EXPECT_EQ(known.erase("/nothing"), 0u);
	EXPECT_EQ(known.size(), 3u);
	EXPECT_FALSE(known.contains("/a-b"));
	EXPECT_EQ(known.find("/a-b"), known.end());
	EXPECT_EQ(known.at("/a-b"), "");
	std::vector<std::string> walked;
	for (const auto& [path, md5] : known)
		walked.push_back(std::string(path) + "=" + std::string(md5));
	EXPECT_EQ(walked, (std::vector<std::string>{"/a=0", "/a/b=1", "/b=2"}));

	EXPECT_TRUE(known.emplace("/a-b", "4"));
	EXPECT_EQ(known, (known_path_set{{"/a", "0"}, {"/a-b", "4"}, {"/a/b", "1"}, {"/b", "2"}}));
	for (const char* path : {"/a", "/a-b", "/a/b", "/b"})
		known.erase(path);
	EXPECT_TRUE(known.empty());
	EXPECT_EQ(known.begin(), known.end());
}

}	// namespace
