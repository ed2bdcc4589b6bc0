// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/marker.h"

#include <gtest/gtest.h>

#include <string>

#include "halbo/arealist.h"
#include "halbo/config.h"
#include "testutil.h"
#include "tools/frame.h"

namespace {

enum class Is { Marker, NearMiss, OtherWord };

// Whether Halbo's area list takes `line` for a marker: the area after it is delivered.
bool HalboFlags(const TempDir& dir, const std::string& line) {
  ResetSettings();
  Settings.SquishCfg = dir / "squish.cfg";
  WriteFile(Settings.SquishCfg, line + "\nEchoArea T t\n");
  AreaRec area;
  bool flagged = NextFlaggedArea(&area, true) == 0;
  while (NextFlaggedArea(&area, false) == 0) {
  }
  ResetSettings();
  return flagged;
}

// Whether Dunel's rule takes `line` for a marker: the area line after it is disabled.
bool DunelFlags(const std::string& line) {
  ScanState state = ScanState::Idle;
  std::string marker = line + "\n", area = "EchoArea T t\n", tag;
  DunelLine(marker.data(), marker.size(), &state, &tag);
  return DunelLine(area.data(), area.size(), &state, &tag);
}

// The judge of near misses agrees with both rules: a line that either program takes for a marker
// is never called a near miss, and every near miss flags nothing in either.
TEST(MarkerNearMiss, LinesThatCountLookAlikeOrArePlainlyOtherWords) {
  struct Case {
    std::string line;
    Is want;
    std::string shown;  // for a near miss
  } cases[] = {
      {";Halbo 2:5020/3", Is::Marker, ""},
      {";HALBO", Is::Marker, ""},
      {";halbo\t3", Is::Marker, ""},
      {"  \t;Halbo 3", Is::Marker, ""},
      {";Halbo ;points", Is::Marker, ""},
      {"; Halbo 3", Is::NearMiss, "; Halbo"},
      {";   HALBO 3", Is::NearMiss, ";   HALBO"},
      {";\tHalbo 3", Is::NearMiss, "; Halbo"},
      {"  ; halbo", Is::NearMiss, "; halbo"},
      {"; Halbo: 3", Is::NearMiss, "; Halbo:"},
      {";Halbo: 3", Is::NearMiss, ";Halbo:"},
      {";Halbo, 3", Is::NearMiss, ";Halbo,"},
      {";HALBO:2:5020/3", Is::NearMiss, ";HALBO:2:5020/3"},
      {";Halbo1:2/3", Is::NearMiss, ";Halbo1:2/3"},
      {";Halbo.", Is::NearMiss, ";Halbo."},
      {";Halbo\xc2\xa0" "3", Is::NearMiss, ";Halbo\xc2\xa0" "3"},
      {";Halbo:" + std::string(40, 'x'), Is::NearMiss, ";Halbo:" + std::string(17, 'x') + "..."},
      {";Halboo 3", Is::OtherWord, ""},
      {";Halbos", Is::OtherWord, ""},
      {"; Halbos", Is::OtherWord, ""},
      {"; halboo 3", Is::OtherWord, ""},
      {";Hallo 3", Is::OtherWord, ""},
      {";Halb 3", Is::OtherWord, ""},
      {";;Halbo 3", Is::OtherWord, ""},
      {"; the Halbo areas", Is::OtherWord, ""},
      {"; -Halbo", Is::OtherWord, ""},
      {"Halbo 3", Is::OtherWord, ""},
      {"Origin ;Halbo", Is::OtherWord, ""},
      {";_DUNEL_ A a", Is::OtherWord, ""},
      {";", Is::OtherWord, ""},
      {"", Is::OtherWord, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("line [" + c.line + "]");
    std::string shown;
    EXPECT_EQ(c.want == Is::NearMiss, IsMarkerNearMiss(c.line, &shown));
    if (c.want == Is::NearMiss) {
      EXPECT_EQ(c.shown, shown);
    }
    EXPECT_EQ(c.want == Is::Marker, HalboFlags(dir, c.line));
    EXPECT_EQ(c.want == Is::Marker, DunelFlags(c.line));
    // As Dunel reads it, with its newline, the line is judged the same.
    EXPECT_EQ(c.want == Is::NearMiss, IsMarkerNearMiss(c.line + "\n", &shown));
  }
}

}  // namespace
