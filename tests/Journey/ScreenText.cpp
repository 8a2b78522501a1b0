/*
 * Turns a screen capture into words with boxes and searches them for phrases. ReadScreenText
 * writes an enlarged, inverted grey image to the scratch folder, has tesseract read it through
 * RunAndRead, and parses the tab-separated rows back into screen coordinates and line numbers. The
 * searches compare normalised text, by words within one line or loosely over a whole line's
 * letters, with edit distance absorbing misread characters. When reading fails, the word list is
 * empty and the reason is in the failure text.
 */
#include "tests/Journey/ScreenText.h"

#include "tests/Journey/Processes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace
{
// Interface text is 13-18 pixels high; tesseract reads best at about twice that.
constexpr int Scale = 2;

// Words that normalise to nothing are dropped, so "Save - As" becomes "save", "as". FindAll skips
// such words on the screen too, which keeps both sides aligned.
std::vector<std::string> SplitWords(const std::string& phrase)
{
    std::vector<std::string> out;
    std::istringstream in(phrase);
    std::string word;
    while (in >> word)
    {
        std::string n = NormaliseWord(word);
        if (!n.empty()) out.push_back(n);
    }
    return out;
}

// Edit distance: the fewest insertions, deletions and replacements that turn one string into the
// other, such as 1 for "launch" and "lannch". One row of the table is enough, as each row depends
// only on the one before.
int Distance(const std::string& a, const std::string& b)
{
    std::vector<int> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            // Saves the previous row's value before it is overwritten; it is the diagonal
            // neighbour of the next column.
            const int up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

bool WriteEnlargedGrey(const ScreenImage& image, const ScreenRect& area, const std::filesystem::path& path,
                       TextContrast contrast)
{
    const int w = area.width * Scale, h = area.height * Scale;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h);
    const auto lum = [&](int x, int y)
    {
        // Clamping to the area repeats its edge pixels, so the interpolation never reads beyond it
        // or mixes in what lies next to it.
        x = std::clamp(x, area.x, area.x + area.width - 1);
        y = std::clamp(y, area.y, area.y + area.height - 1);
        const std::uint8_t* p = image.At(x, y);
        // The smallest channel is high only for near-white colours: white gives 255 and yellow
        // (255, 255, 0) gives 0, although the weighted brightness of that yellow is about 226.
        if (contrast == TextContrast::Whiteness) return static_cast<float>(std::min({p[0], p[1], p[2]}));
        return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            // Bilinear between source pixel centres; light text on a dark interface
            // becomes dark text on light.
            const float sx = (x + 0.5f) / Scale - 0.5f + area.x, sy = (y + 0.5f) / Scale - 0.5f + area.y;
            // Floor, not a cast, since positions can be negative: with area.x 0, output column 0
            // lies at -0.25, giving x0 = -1 and fx = 0.75. A cast would give 0 and a negative
            // weight.
            const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
            const float fx = sx - x0, fy = sy - y0;
            const float v = (lum(x0, y0) * (1 - fx) + lum(x0 + 1, y0) * fx) * (1 - fy) +
                            (lum(x0, y0 + 1) * (1 - fx) + lum(x0 + 1, y0 + 1) * fx) * fy;
            grey[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(255.0f - std::clamp(v, 0.0f, 255.0f));
        }
    std::ofstream out(path, std::ios::binary);
    // Binary PGM: a short text header, then one byte per pixel, row by row.
    out << "P5\n" << w << " " << h << "\n255\n";
    out.write(reinterpret_cast<const char*>(grey.data()), static_cast<std::streamsize>(grey.size()));
    return static_cast<bool>(out);
}
} // namespace

std::string NormaliseWord(const std::string& word)
{
    std::string out;
    // The unsigned type matters, because isalnum and tolower are undefined for negative char
    // values. "Pre-Bench:" becomes "prebench".
    for (const unsigned char c : word)
        if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

bool WordMatches(const std::string& seen, const std::string& wanted, bool first)
{
    // Both words are expected to be normalised already.
    if (seen == wanted) return true;
    // An icon before the label may be read as one or two letters glued to it.
    if (first && seen.size() > wanted.size() && seen.size() <= wanted.size() + 2 && seen.ends_with(wanted))
        return true;
    // Shorter words must be exact, or "on" would pass for "in". The one edit may also be a missing
    // or an extra letter.
    return wanted.size() >= 5 && Distance(seen, wanted) <= 1;
}

std::vector<ScreenRect> ScreenWords::FindAll(const std::string& phrase) const
{
    std::vector<ScreenRect> found;
    const std::vector<std::string> wanted = SplitWords(phrase);
    if (wanted.empty()) return found;
    // Indices into words, so that a stray symbol between two labels does not interrupt a phrase.
    std::vector<std::size_t> readable; // words with letters or digits, in reading order
    std::vector<std::string> normal(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        normal[i] = NormaliseWord(words[i].text);
        if (!normal[i].empty()) readable.push_back(i);
    }
    // Written as a sum because the sizes are unsigned: a subtraction would wrap around when the
    // phrase has more words than the screen. With 5 readable words and 2 wanted, start runs from 0
    // to 3.
    for (std::size_t start = 0; start + wanted.size() <= readable.size(); ++start)
    {
        bool match = true;
        for (std::size_t k = 0; k < wanted.size() && match; ++k)
        {
            const ScreenWord& word = words[readable[start + k]];
            // Every word must be on the line of the first one, and only the first may carry an
            // icon's letters in front.
            match = word.line == words[readable[start]].line &&
                    WordMatches(normal[readable[start + k]], wanted[k], k == 0);
        }
        if (!match) continue;
        // Starts out inverted so that the first box sets all four edges. Boxes {10, 5, 40, 12} and
        // {55, 6, 30, 12} give edges 10, 5, 85, 18 and the result {10, 5, 75, 13}.
        int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
        for (std::size_t k = 0; k < wanted.size(); ++k)
        {
            const ScreenRect& b = words[readable[start + k]].box;
            x0 = std::min(x0, b.x);
            y0 = std::min(y0, b.y);
            x1 = std::max(x1, b.x + b.width);
            y1 = std::max(y1, b.y + b.height);
        }
        found.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    return found;
}

std::optional<ScreenRect> ScreenWords::Find(const std::string& phrase) const
{
    const auto all = FindAll(phrase);
    if (all.empty()) return std::nullopt;
    return all.front();
}

bool ScreenWords::ShowsLoosely(const std::string& text) const
{
    const std::string wanted = NormaliseWord(text);
    // Text without letters or digits counts as shown, whereas FindAll finds nothing for it.
    if (wanted.empty()) return true;
    // Whole division: up to 5 characters allow no error, 6 allow one and 13 allow two.
    const int allowed = static_cast<int>(wanted.size() / 6);
    std::map<int, std::string> lineTexts;
    // Joining a line's words makes it irrelevant where OCR put the blanks.
    for (const ScreenWord& w : words)
        lineTexts[w.line] += NormaliseWord(w.text);
    for (const auto& [line, seen] : lineTexts)
    {
        if (seen.find(wanted) != std::string::npos) return true;
        if (allowed == 0) continue;
        // The best stretch of the line of about the wanted length.
        for (std::size_t from = 0; from < seen.size(); ++from)
            for (int extra = -allowed; extra <= allowed; ++extra)
            {
                const long length = static_cast<long>(wanted.size()) + extra;
                if (length <= 0 || from + static_cast<std::size_t>(length) > seen.size()) continue;
                if (Distance(seen.substr(from, static_cast<std::size_t>(length)), wanted) <= allowed) return true;
            }
    }
    return false;
}

std::string ScreenWords::Text() const
{
    if (!failure.empty()) return "(no text read: " + failure + ")";
    std::string out;
    // ReadScreenText numbers lines from 0, so -1 equals none of them; the check for empty output
    // prevents a leading separator.
    int line = -1;
    for (const ScreenWord& w : words)
    {
        if (w.line != line && !out.empty()) out += " / ";
        else if (!out.empty()) out += ' ';
        out += w.text;
        line = w.line;
    }
    return out;
}

ScreenWords ReadScreenText(const ScreenImage& image, ScreenRect area, const std::filesystem::path& scratch,
                           TextContrast contrast)
{
    ScreenWords result;
    if (image.width <= 0)
    {
        result.failure = "empty capture";
        return result;
    }
    if (area.Empty()) area = {0, 0, image.width, image.height};
    // Cuts off what sticks out on the right or below: in an image 1920 wide, an area at x 1800
    // with width 300 keeps 120.
    area.width = std::min(area.width, image.width - area.x);
    area.height = std::min(area.height, image.height - area.y);
    std::error_code ignored;
    std::filesystem::create_directories(scratch, ignored);
    // The process id keeps test processes that share a scratch folder from overwriting each
    // other's image.
    const auto input = scratch / ("ocr-" + std::to_string(::getpid()) + ".pgm");
    if (!WriteEnlargedGrey(image, area, input, contrast))
    {
        result.failure = "cannot write " + input.string();
        return result;
    }
    SpawnOptions options;
    // Sparse text: an interface has labels scattered over the screen, not paragraphs.
    options.arguments = {"tesseract", input.string(), "stdout", "--psm", "11", "-l", "eng"};
    // Sauvola's local thresholds rather than one Otsu threshold for the whole image.
    if (contrast == TextContrast::Local) options.arguments.insert(options.arguments.end(), {"-c", "thresholding_method=2"});
    // Names an output configuration, which tesseract expects after all options; that is why the
    // threshold option is added first.
    options.arguments.push_back("tsv");
    // Any inherited value is removed before ours is added, so the child sees a single entry. It
    // holds tesseract to one OpenMP thread.
    options.environment = EnvironmentWithout({"OMP_THREAD_LIMIT"});
    options.environment.push_back("OMP_THREAD_LIMIT=1");
    const auto [code, tsv] = RunAndRead(options, std::chrono::seconds(120));
    // Removed before the exit code is looked at, so a failed run leaves no image behind either.
    std::filesystem::remove(input, ignored);
    if (code != 0)
    {
        result.failure = code == -1 && tsv.empty() ? "tesseract did not run (is tesseract-ocr installed?)"
                                                   : "tesseract ended with " + std::to_string(code);
        return result;
    }
    // level page block paragraph line word left top width height confidence text
    std::map<std::tuple<int, int, int>, int> lines;
    std::istringstream in(tsv);
    std::string row;
    std::getline(in, row); // the header
    while (std::getline(in, row))
    {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t tab; (tab = row.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(row.substr(from, tab - from));
        fields.push_back(row.substr(from));
        // Level 5 rows are words; the other levels describe the page, blocks, paragraphs and lines
        // around them.
        if (fields.size() < 12 || fields[0] != "5") continue;
        std::string text = fields[11];
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        if (text.empty()) continue;
        try
        {
            const auto key = std::make_tuple(std::stoi(fields[2]), std::stoi(fields[3]), std::stoi(fields[4]));
            // A new key gets the current map size as its number, and a known key keeps its own:
            // (1,1,1) gives 0, (1,1,2) gives 1, and another word of (1,1,1) gives 0 again.
            const int line = lines.emplace(key, static_cast<int>(lines.size())).first->second;
            ScreenWord word;
            word.text = text;
            word.line = line;
            // Undoes the enlargement, then adds the area's corner for the position: a left edge of
            // 301 in an area at x 100 becomes 100 + 150 = 250. Sizes are only divided.
            word.box = {area.x + std::stoi(fields[6]) / Scale, area.y + std::stoi(fields[7]) / Scale,
                        std::stoi(fields[8]) / Scale, std::stoi(fields[9]) / Scale};
            result.words.push_back(std::move(word));
        }
        catch (const std::exception&)
        {
            // stoi throws on a field that is no number or is out of range; only that row is lost.
            continue;
        }
    }
    return result;
}
