// What identifies a revision on a WebDAV server: two PROPFIND requests
// that go out behind a report, so that their answers cost no round trip
// of their own.

#include "dav/dav.h"

#include "local/local.h"
#include "transport/transport.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

static constexpr std::string_view propfind_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\">"
    "<D:prop><D:version-name/><D:creationdate/></D:prop></D:propfind>";

// A Depth 0 PROPFIND of path for its version name and creation date,
// its body chunked as the reports' are.
static std::string
propfind(const connection& conn, const std::string& path)
{
	return "PROPFIND " + path + " HTTP/1.1\r\nHost: " + server_authority(conn) + "\r\nUser-Agent: trelk-" +
	    trelk_version + "\r\nDepth: 0\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n" +
	    one_chunk(propfind_body);
}

// The repository's special path for kind and revision ("/base/!svn/bln/7").
static std::string
special_path(const connection& conn, std::string_view kind, int32_t revision)
{
	std::string root = conn.repository_root.empty() ? "" : "/" + conn.repository_root;
	return root + "/!svn/" + std::string(kind) + "/" + std::to_string(revision);
}

// The baseline of the revision, whose creation date is the revision's
// date, then the branch as it was at the revision, whose version name and
// creation date are those of its last change.
std::string
identity_requests(const connection& conn, int32_t revision)
{
	std::string branch = special_path(conn, "rvr", revision);
	if (!conn.trunk.empty())
		branch += "/" + conn.trunk;
	return propfind(conn, special_path(conn, "bln", revision)) + propfind(conn, branch);
}

// True for the bytes of an XML name's prefix.
static bool
is_name_byte(char c)
{
	return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// The text of the first element named name, with any namespace prefix, in
// body, entities decoded; nullopt when there is none with text.
static std::optional<std::string>
property_text(std::string_view body, std::string_view name)
{
	std::string tag = std::string(name) + ">";
	for (size_t at = body.find(tag); at != std::string_view::npos; at = body.find(tag, at + 1)) {
		size_t open = at;
		if (open > 0 && body[open - 1] == ':') {
			open--;
			while (open > 0 && is_name_byte(body[open - 1]))
				open--;
		}
		if (open == 0 || body[open - 1] != '<')
			continue;
		size_t close = body.find('<', at + tag.size());
		if (close == std::string_view::npos)
			return std::nullopt;
		std::string text(body.substr(at + tag.size(), close - at - tag.size()));
		decode_xml_entities(text);
		return text;
	}
	return std::nullopt;
}

// The body of answer k of the last exchange when it is a multistatus.
static std::optional<std::string_view>
multistatus_body(const connection& conn, size_t k)
{
	if (k >= conn.http_answers.size() || conn.http_answers[k].status != 207)
		return std::nullopt;
	const http_answer& answer = conn.http_answers[k];
	return std::string_view(conn.response.data() + answer.body, answer.length);
}

void
take_identity_answers(connection& conn, size_t first, int32_t revision)
{
	std::optional<std::string_view> baseline = multistatus_body(conn, first);
	std::optional<std::string_view> branch = multistatus_body(conn, first + 1);
	if (!baseline || !branch)
		return;
	revision_identity identity;
	identity.date = property_text(*baseline, "creationdate").value_or("");
	identity.branch_date = property_text(*branch, "creationdate").value_or("");
	std::string changed = property_text(*branch, "version-name").value_or("");
	int32_t number = -1;
	if (std::from_chars(changed.data(), changed.data() + changed.size(), number).ptr != changed.data() + changed.size() ||
	    changed.empty())
		return;
	identity.branch_revision = number;
	if (identity.known())
		conn.identities[revision] = identity;
}
