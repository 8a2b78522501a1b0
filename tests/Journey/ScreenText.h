// Reading the words on a screen capture, as a person reads the screen: the capture
// (or a part of it) is made dark-on-light and enlarged, and the tesseract OCR program
// returns its words with their boxes. A journey finds what to click by its label and
// checks what a window shows by its words, without any help from the program under
// test.
//
//     ScreenWords words = ReadScreenText(shot, {0, 0, 1920, 1080}, scratchFolder);
//     if (auto box = words.Find("Launch PreBench")) screen.Click(box->CentreX(), box->CentreY());
//
// Matching forgives what OCR gets wrong on an interface font: case, punctuation, an
// icon glyph read as a letter before the first word, and one wrong letter in words of
// five letters or more.
#pragma once

#include "tests/Journey/VirtualScreen.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ScreenWord
{
    std::string text;
    ScreenRect box; // in screen pixels
    int line = 0;   // words of one line share the number
};

struct ScreenWords
{
    std::vector<ScreenWord> words;
    std::string failure; // why nothing could be read

    // The box around the first run of words on one line that reads as `phrase`.
    std::optional<ScreenRect> Find(const std::string& phrase) const;
    // Every such box, in reading order.
    std::vector<ScreenRect> FindAll(const std::string& phrase) const;
    bool Shows(const std::string& phrase) const { return Find(phrase).has_value(); }
    // Whether some line, read without blanks and punctuation, holds `text` read the same
    // way, with at most one wrong letter in each six.
    bool ShowsLoosely(const std::string& text) const;
    // All the words, lines separated by " / ": for failure messages.
    std::string Text() const;
};

// How text is told from its background: by its brightness against its surroundings
// (tesseract's local thresholding: reads text on highlighted buttons and dialogs over
// a dimmed screen), by its brightness against the whole image, or by how white it is
// (light text on a coloured button whose brightness is close to the text's).
enum class TextContrast
{
    Local,
    Brightness,
    Whiteness,
};

// Reads `area` of `image` (the whole image when `area` is empty). `scratch` is a folder
// for the enlarged image handed to tesseract.
ScreenWords ReadScreenText(const ScreenImage& image, ScreenRect area, const std::filesystem::path& scratch,
                           TextContrast contrast = TextContrast::Local);

// Lower case, letters and digits only.
std::string NormaliseWord(const std::string& word);
// Whether an OCR word reads as the wanted word (see the note at the top).
bool WordMatches(const std::string& seen, const std::string& wanted, bool first);
