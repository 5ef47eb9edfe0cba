/*
 * Turns scanned text and its detected entities into the text written back into the field, and
 * builds the incident record for a decision. Entity offsets are applied to ICU's UTF-16 form of
 * the text, and the result is converted back to UTF-8.
 */
#include "decision/redacted_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

namespace fl {

namespace {

icu::UnicodeString utf16(const std::string& s) { return icu::UnicodeString::fromUTF8(s); }

std::string upperLabel(const std::string& label) {
    icu::UnicodeString u = utf16(label);
    // The root locale makes a label upper-case the same way whatever the user's locale is.
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string buildRedactedText(const std::string& text, const std::vector<Entity>& entities,
                              const std::optional<std::string>& link) {
    // Mode 0 means no link. Mode 1 means a link with zero or one entity. Mode 2 means a link with
    // two or more entities, which is the only mode that numbers markers and adds a footer.
    const int mode = !link ? 0 : (entities.size() < 2 ? 1 : 2);

    std::vector<const Entity*> byStart;
    for (const auto& e : entities) byStart.push_back(&e);
    std::stable_sort(byStart.begin(), byStart.end(), [](const Entity* a, const Entity* b) { return a->start < b->start; });
    // Example: starts 10, 3, 3 sort to 3, 3, 10, giving ordinal[3] = 2 and ordinal[10] = 3, so
    // both entities at 3 are marked _2.
    std::map<std::int64_t, int> ordinal;  // equal starts: the later number wins
    for (std::size_t i = 0; i < byStart.size(); ++i) ordinal[byStart[i]->start] = static_cast<int>(i) + 1;

    // From the end, so earlier offsets stay valid.
    std::vector<const Entity*> descending = byStart;
    // Replacing [20,30) with a longer marker shifts only bytes after 20, so a later replacement of
    // [5,8) still lands on the right characters.
    std::stable_sort(descending.begin(), descending.end(),
                     [](const Entity* a, const Entity* b) { return a->start > b->start; });

    icu::UnicodeString out = utf16(text);
    for (const Entity* e : descending) {
        // A negative start, an end past the text or an empty or reversed range is skipped, and its
        // text stays as it is.
        if (e->start < 0 || e->end > out.length() || e->start >= e->end) continue;
        std::string marker;
        if (mode == 0) {
            marker = " [REDACTED_" + upperLabel(e->label) + "]";
        } else if (mode == 1) {
            marker = " [" + *link + "]";
        } else {
            marker = " [REDACTED_" + upperLabel(e->label) + "_" + std::to_string(ordinal[e->start]) + "] ";
        }
        out.replace(static_cast<int32_t>(e->start), static_cast<int32_t>(e->end - e->start), utf16(marker));
    }
    std::string result;
    out.toUTF8String(result);
    if (mode == 2) {
        // The count is the number of entities passed in.
        result += "\nAccess these " + std::to_string(entities.size()) + " secrets via Ferrowline Vault: " + *link;
    }
    return result;
}

Incident makeIncident(const ViolationContext& context, IncidentAction action, WallTime now) {
    std::vector<std::string> labels;
    for (const auto& e : context.entities) labels.push_back(e.label);
    Incident incident;
    // The id is derived from the same `now` stored as the timestamp. Only a hash of the text goes
    // into the incident.
    incident.id = makeTimeOrderedUUID(now);
    if (context.violatedPolicy) incident.ruleId = context.violatedPolicy->rule.id;
    incident.appName = context.event.appName;
    incident.actionTaken = action;
    incident.timestamp = now;
    incident.snippetHash = makeSnippetHash(context.text);
    incident.metadata = makeIncidentMetadata(labels);
    incident.synced = false;
    return incident;
}

}  // namespace fl
