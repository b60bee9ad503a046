// A small multipart/form-data reader: finds the delimiter lines, reads each part's header block
// and keeps the values of the non-file fields. Linear in the body's size.
#include "pages/multipart.h"

#include <algorithm>

#include "base/text.h"
#include "server/http/header_values.h"

namespace lumara {

namespace {

// Characters a boundary may hold; a space is allowed inside but not at the end.
bool isBoundaryChar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool validBoundary(std::string_view boundary) noexcept {
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
    return std::all_of(boundary.begin(), boundary.end(), isBoundaryChar);
}

struct Delimiter {
    std::size_t start;  // the first '-' of "--boundary"
    std::size_t end;    // the first byte after the delimiter line, or after "--" when closing
    bool closing;
};

// Whether a delimiter line begins at `at` (a line start): "--boundary", then either "--" or
// optional spaces and tabs and a line end.
std::optional<Delimiter> delimiterAt(std::string_view body, std::size_t at, std::size_t dashBoundaryLength) {
    std::size_t i = at + dashBoundaryLength;
    if (body.substr(i, 2) == "--") return Delimiter{at, i + 2, true};
    while (i < body.size() && isOws(body[i])) ++i;
    if (i < body.size() && body[i] == '\r') ++i;
    if (i < body.size() && body[i] == '\n') return Delimiter{at, i + 1, false};
    return std::nullopt;
}

// The next delimiter line at or after `from` that is preceded by a line end. `lineDelimiter`
// is "\n--boundary". The boundary holds no '\n', so each comparison stops at the next line end
// of the body and the whole search stays linear.
std::optional<Delimiter> nextDelimiter(std::string_view body, std::size_t from, std::string_view lineDelimiter) {
    for (std::size_t at = body.find(lineDelimiter, from); at != std::string_view::npos;
         at = body.find(lineDelimiter, at + 1)) {
        if (auto delimiter = delimiterAt(body, at + 1, lineDelimiter.size() - 1)) return delimiter;
    }
    return std::nullopt;
}

struct PartHeaders {
    std::string name;
    bool isFile = false;
};

// Reads one part's Content-Disposition. A part that is not form-data with exactly one
// non-empty name and at most one filename of each kind is no form field: its name stays empty.
void readDisposition(std::string_view text, PartHeaders& part) {
    const auto disposition = parseHeaderValue(text);
    if (!disposition || !iequals(disposition->type, "form-data")) return;
    const std::string* name = disposition->unique("name");
    if (name == nullptr || name->empty()) return;
    const std::size_t filenames = disposition->count("filename");
    const std::size_t extendedFilenames = disposition->count("filename*");
    if (filenames > 1 || extendedFilenames > 1) return;
    part.name = *name;
    part.isFile = filenames + extendedFilenames > 0;
}

// Reads the header block that starts at `pos`, leaving `pos` on the part's first content byte.
// `headerBytes` counts the bytes of every block read so far. Only the first Content-Disposition
// counts. False when the block is cut off, too large or not header syntax.
bool readPartHeaders(std::string_view body, std::size_t& pos, std::size_t& headerBytes, PartHeaders& part) {
    const std::size_t blockStart = pos;
    const std::string_view window = body.substr(0, std::min(body.size(), blockStart + kMaxPartHeaderBytes));
    bool haveDisposition = false;
    for (;;) {
        const std::size_t lineEnd = window.find('\n', pos);
        if (lineEnd == std::string_view::npos) return false;  // truncated, or a block too large
        std::string_view line = window.substr(pos, lineEnd - pos);
        pos = lineEnd + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (isOws(line.front())) return false;  // folded lines are not accepted
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view fieldName = line.substr(0, colon);
        if (!isToken(fieldName)) return false;
        if (haveDisposition || !iequals(fieldName, "Content-Disposition")) continue;
        readDisposition(trimOws(line.substr(colon + 1)), part);
        haveDisposition = true;
    }
    headerBytes += pos - blockStart;
    return headerBytes <= kMaxMultipartHeaderBytes;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    const auto parsed = parseHeaderValue(contentType);
    if (!parsed || !iequals(parsed->type, "multipart/form-data")) return std::nullopt;
    const std::string* boundary = parsed->unique("boundary");
    if (boundary == nullptr || !validBoundary(*boundary)) return std::nullopt;
    return *boundary;
}

std::optional<std::vector<MultipartField>> parseMultipartForm(std::string_view body, std::string_view boundary) {
    if (!validBoundary(boundary)) return std::nullopt;
    std::string lineDelimiter = "\n--";
    lineDelimiter.append(boundary);
    const std::string_view dashBoundary = std::string_view(lineDelimiter).substr(1);

    // The first delimiter may open the body or follow a preamble.
    std::optional<Delimiter> delimiter;
    if (body.starts_with(dashBoundary)) delimiter = delimiterAt(body, 0, dashBoundary.size());
    if (!delimiter) delimiter = nextDelimiter(body, 0, lineDelimiter);
    if (!delimiter) return std::nullopt;

    std::vector<MultipartField> fields;
    std::size_t parts = 0;
    std::size_t headerBytes = 0;
    while (!delimiter->closing) {
        if (++parts > kMaxMultipartParts) return std::nullopt;
        std::size_t pos = delimiter->end;
        PartHeaders part;
        if (!readPartHeaders(body, pos, headerBytes, part)) return std::nullopt;
        // The line end of the header block's empty line may be the one before the delimiter
        // too: a part with no value at all.
        delimiter = nextDelimiter(body, pos - 1, lineDelimiter);
        if (!delimiter) return std::nullopt;             // a part that never ends: the body was cut off
        if (part.name.empty() || part.isFile) continue;  // not a text field of the form
        // The line end before the delimiter belongs to the delimiter, not to the value.
        std::size_t valueEnd = std::max(pos, delimiter->start - 1);
        if (valueEnd > pos && body[valueEnd - 1] == '\r') --valueEnd;
        fields.push_back({std::move(part.name), body.substr(pos, valueEnd - pos)});
    }
    // The closing delimiter's line holds only padding after the "--". Whatever follows its line
    // end is the epilogue, which is ignored; text on the line itself ("--boundary--x") makes
    // the body no form at all.
    std::size_t i = delimiter->end;
    while (i < body.size() && isOws(body[i])) ++i;
    if (i < body.size() && body[i] == '\r') ++i;
    if (i < body.size() && body[i] != '\n') return std::nullopt;
    return fields;
}

}  // namespace lumara
