// The rules for one name of a file or folder on Windows, as text in both
// builds: which single names may become a file on the PC.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// ASCII letters compared without regard to case (what Windows does for the
// names we meet; other letters compare exactly).
bool winEqualFold(std::string_view a, std::string_view b);

// Two names as Windows compares file and program names: letters in either
// case alike, beyond ASCII too (Latin, Greek, Cyrillic: "ÄPFEL.EXE" is
// "äpfel.exe").
bool winSameName(std::string_view a, std::string_view b);
// The capital of a letter in those scripts; anything else as it is.
char32_t winUpper(char32_t c);

// A reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and the
// superscript-digit forms), with or without an extension, in any case.
bool winDeviceName(std::string_view name);

// The name rules for one element of a path: refused are the empty name, "."
// and "..", anything holding a separator, a drive or stream (":"), a
// device name, a name ending in a dot or a space, control characters and
// any of * ? " < > |.
bool winNameOK(std::string_view name);

// Unicode format characters (category Cf: the bidirectional controls, the
// zero-width characters, U+FEFF and the rest), which make a name show as
// something it is not ("invoice\u202Efdp.exe" shows as "invoiceexe.pdf").
bool winFormatChar(char32_t c);
// The name with each format character replaced by "_"; bytes that are not
// UTF-8 are left as they are.
std::string winNoFormatChars(std::string_view name);

}  // namespace kv
