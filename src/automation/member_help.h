// One-line meanings of the members of the type library, for people: `qvole57 typelib
// --markdown` prints them beside each member (docs/members.md is that output).
//
// Keyed by class and member name as the type library spells them (UTF-8, exact case).
// A property's accessors share one meaning. Every member of every class has one; the
// automation tests check that, so a member added to the library without a meaning fails
// them. The PlanClass period totals (DebeApertura ... HaberCierre) are described by rule
// from their side and period rather than one by one.
//
// Thread-safety: read-only data.
#pragma once

#include <string_view>

namespace qv {

// The meaning of that member, or an empty view when it has none.
std::string_view MemberHelp(std::string_view class_name, std::string_view member_name);

// One-line meaning of each class, or empty.
std::string_view ClassHelp(std::string_view class_name);

}  // namespace qv
