// The set of files the last run wrote: one text of MD5s and paths and an
// index into it sorted by path.

#include "local/local.h"

#include <algorithm>

known_path_set::known_path_set(std::initializer_list<std::pair<std::string_view, std::string_view>> items)
{
	for (const auto& [path, md5] : items)
		emplace(path, md5);
}

void
known_path_set::adopt(std::string list_text)
{
	text = std::move(list_text);
	index.clear();
	live = 0;
}

void
known_path_set::add(size_t line_at, size_t md5_length, size_t path_length)
{
	index.push_back({line_at, static_cast<uint32_t>(md5_length), static_cast<uint32_t>(path_length), false});
}

// A stable sort keeps the first of two lines of one path in front, and it
// alone stays.
void
known_path_set::index_added()
{
	auto by_path = [this](const entry& a, const entry& b) { return path_of(a) < path_of(b); };
	std::stable_sort(index.begin(), index.end(), by_path);
	auto same = [this](const entry& a, const entry& b) { return path_of(a) == path_of(b); };
	index.erase(std::unique(index.begin(), index.end(), same), index.end());
	live = index.size();
}

size_t
known_path_set::lower_bound(std::string_view path) const
{
	auto at = std::lower_bound(index.begin(), index.end(), path,
	    [this](const entry& e, std::string_view wanted) { return path_of(e) < wanted; });
	return static_cast<size_t>(at - index.begin());
}

known_path_set::value_type
known_path_set::value_at(size_t at) const
{
	const entry& e = index[at];
	return {path_of(e), std::string_view(text).substr(e.offset, e.md5_length)};
}

// A path added one at a time goes to its place in the index: meant for a
// few, not for a whole list.
bool
known_path_set::emplace(std::string_view path, std::string_view md5)
{
	size_t at = lower_bound(path);
	bool present = at < index.size() && path_of(index[at]) == path;
	if (present && !index[at].erased)
		return false;
	entry e{text.size(), static_cast<uint32_t>(md5.size()), static_cast<uint32_t>(path.size()), false};
	text.append(md5);
	text += '\t';
	text.append(path);
	if (present)
		index[at] = e;
	else
		index.insert(index.begin() + static_cast<std::ptrdiff_t>(at), e);
	live++;
	return true;
}

known_path_set::const_iterator
known_path_set::find(std::string_view path) const
{
	size_t at = lower_bound(path);
	if (at < index.size() && !index[at].erased && path_of(index[at]) == path)
		return {this, at};
	return end();
}

std::string_view
known_path_set::at(std::string_view path) const
{
	const_iterator found = find(path);
	return found == end() ? std::string_view() : found->second;
}

size_t
known_path_set::erase(std::string_view path)
{
	size_t at = lower_bound(path);
	if (at == index.size() || index[at].erased || path_of(index[at]) != path)
		return 0;
	index[at].erased = true;
	live--;
	return 1;
}

void
known_path_set::clear()
{
	text.clear();
	text.shrink_to_fit();
	index.clear();
	index.shrink_to_fit();
	live = 0;
}

bool
known_path_set::operator==(const known_path_set& other) const
{
	if (size() != other.size())
		return false;
	for (const_iterator a = begin(), b = other.begin(); a != end(); ++a, ++b)
		if ((*a).first != (*b).first || (*a).second != (*b).second)
			return false;
	return true;
}
