/*
 * Lets a test describe a simulated element in one chained expression. Spec starts from a role,
 * each setter fills one field and returns the builder, and the conversion hands over the finished
 * ElementSpec.
 */
#pragma once

// Short builders for sim element and app descriptions.

#include "sim/sim_types.h"

#include <optional>
#include <string>
#include <vector>

namespace fl::axtest {

struct Spec {
    sim::ElementSpec s;
    explicit Spec(std::string role) { s.role = std::move(role); }
    Spec& frame(Rect r) { s.frame = r; return *this; }
    Spec& value(std::optional<std::string> v) { s.value = std::move(v); return *this; }
    Spec& valueSettable(bool settable) { s.valueSettable = settable; return *this; }
    Spec& title(std::string t) { s.title = std::move(t); return *this; }
    Spec& roleDescription(std::string d) { s.roleDescription = std::move(d); return *this; }
    Spec& domClassList(std::vector<std::string> c) { s.domClassList = std::move(c); return *this; }
    // Left implicit so a Spec can be passed straight where a sim::ElementSpec is expected.
    operator sim::ElementSpec() const { return s; }  // NOLINT: used as a builder
};

// Every AppSpec field other than the name keeps its default.
inline sim::AppSpec appNamed(std::string name) {
    sim::AppSpec spec;
    spec.name = std::move(name);
    return spec;
}

}  // namespace fl::axtest
