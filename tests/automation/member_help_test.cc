#include "automation/member_help.h"

#include <gtest/gtest.h>

#include <string>

#include "automation/type_library.h"
#include "platform/codepage.h"

namespace qv {
namespace {

// Every class and member of the library has a one-line meaning, so a member added to the
// library without one fails here rather than showing a blank in docs/members.md.
TEST(MemberHelp, EveryClassAndMemberHasOneLine) {
  for (const ClassDesc& c : TheTypeLibrary().classes) {
    const std::string class_name = Cp1252ToUtf8(c.name);
    EXPECT_FALSE(ClassHelp(class_name).empty()) << class_name;
    for (const MemberDesc& m : c.members) {
      const std::string member = Cp1252ToUtf8(m.name);
      const std::string_view help = MemberHelp(class_name, member);
      EXPECT_FALSE(help.empty()) << class_name << "." << member;
      EXPECT_EQ(help.find('\n'), std::string_view::npos) << class_name << "." << member;
      EXPECT_EQ(help.find('|'), std::string_view::npos) << class_name << "." << member;
    }
  }
}

// A meaning names a member of the library: one left behind by a renamed or removed member
// is found, and the period rule answers only the thirty period totals.
TEST(MemberHelp, MeaningsBelongToMembersOfTheLibrary) {
  struct Case {
    const char* class_name;
    const char* member;
    bool has_help;
  };
  const Case cases[] = {
      {"Enlace", "AñadirApunte", true},   {"Enlace", "añadirapunte", false},
      {"PlanClass", "DebeMarzo", true},   {"PlanClass", "HaberCierre", true},
      {"PlanClass", "DebeMarz", false},   {"PlanClass", "Debe", false},
      {"ApunteClass", "DebeMarzo", false}, {"Nada", "Cuenta", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!MemberHelp(c.class_name, c.member).empty(), c.has_help)
        << c.class_name << "." << c.member;
  }
  EXPECT_EQ(MemberHelp("PlanClass", "HaberRegularizacion"),
            "Credit total of the regularisation.");
}

}  // namespace
}  // namespace qv
