// quorvel_isa.cc -- prints which form of each operation this CPU runs, and when an
// operation steps down to its plain form whatever the CPU. The rules are read off the
// predicates the kernels themselves call (common/forms.h), not written out here.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/forms.h"
#include "kernels.h"
#include "quorvel_exports.h"

namespace {

using quorvel::Isa;

// "not finite or beyond 2^k in magnitude" for a predicate over one weight of type T, or
// "" where every weight takes the vector form.
template <class T, class StepsDown>
std::string WeightRule(const char* name, StepsDown stepsDown) {
  const T inf = std::numeric_limits<T>::infinity();
  std::string rule;
  if (stepsDown(std::numeric_limits<T>::quiet_NaN()) && stepsDown(inf) && stepsDown(-inf)) rule = "not finite";
  for (int k = 0; k < std::numeric_limits<T>::max_exponent; ++k) {
    const T bound = std::ldexp(T(1), k), above = std::nextafter(bound, inf);
    if (!stepsDown(bound) && !stepsDown(-bound) && stepsDown(above) && stepsDown(-above)) {
      rule += (rule.empty() ? "" : " or ") + std::string("beyond 2^") + std::to_string(k) + " in magnitude";
      break;
    }
  }
  return rule.empty() ? rule : std::string(name) + " " + rule;
}

// "pixels other than 3 or 4 bytes", from the pixel sizes 1 to 16 a predicate keeps.
template <class StepsDown>
std::string PixelRule(StepsDown stepsDown) {
  std::vector<size_t> kept;
  for (size_t bpp = 1; bpp <= 16; ++bpp)
    if (!stepsDown(bpp)) kept.push_back(bpp);
  if (kept.size() == 16) return "";
  std::string sizes;
  for (size_t k = 0; k < kept.size(); ++k)
    sizes += (k == 0 ? "" : k + 1 == kept.size() ? " or " : ", ") + std::to_string(kept[k]);
  return "pixels other than " + sizes + " bytes";
}

// "more than N <what>": the first count in 0..4096 that steps down.
template <class StepsDown>
std::string CountAboveRule(const char* what, StepsDown stepsDown) {
  for (int32_t count = 0; count <= 4096; ++count)
    if (stepsDown(count)) return "more than " + std::to_string(count - 1) + " " + what;
  return "";
}

// "fewer than N pixels": the first count in 0..4096 that takes the vector form.
template <class StepsDown>
std::string CountBelowRule(StepsDown stepsDown) {
  for (size_t count = 0; count <= 4096; ++count)
    if (!stepsDown(count)) return count == 0 ? "" : "fewer than " + std::to_string(count) + " pixels";
  return "";
}

// "alpha 0 or from 2^-21 to 1" for a predicate over one weight of type T that holds at
// zero and from one power of two to another, read off the predicate at the powers of two
// and the values next to them; "" where it holds at no power of two.
template <class T, class Holds>
std::string RangeRule(const char* name, Holds holds) {
  const T inf = std::numeric_limits<T>::infinity();
  const int first = std::numeric_limits<T>::min_exponent - std::numeric_limits<T>::digits;
  const int last = std::numeric_limits<T>::max_exponent - 1;
  int low = first;
  while (low <= last && !holds(std::ldexp(T(1), low))) ++low;
  if (low > last) return "";
  int high = last;
  while (!holds(std::ldexp(T(1), high))) --high;
  auto power = [](int k) { return k == 0 ? std::string("1") : "2^" + std::to_string(k); };
  const T lowBound = std::ldexp(T(1), low), highBound = std::ldexp(T(1), high);
  // Where the edges are not at the powers found, say so rather than print a wrong range.
  const bool edges = (low == first || !holds(std::nextafter(lowBound, T(0)))) && !holds(std::nextafter(highBound, inf));
  std::string rule = std::string(name) + " ";
  if (holds(T(0)) && holds(-T(0))) rule += "0 or ";
  rule += "from " + power(low) + " to " + power(high);
  if (holds(-lowBound) || !edges) rule += " (and elsewhere)";
  return rule;
}

std::string Join(const std::vector<std::string>& rules) {
  std::string text;
  for (const std::string& rule : rules)
    if (!rule.empty()) text += (text.empty() ? "" : "; ") + rule;
  return text;
}

// When an exported operation steps down to its plain form; "" for never.
std::string PlainWhen(const std::string& name) {
  if (name == "E_AddAlphaBlendingImage")
    return Join({WeightRule<double>("alpha", [](double a) { return quorvel::BlendStepsDown(a, 3); }),
                 PixelRule([](size_t bpp) { return quorvel::BlendStepsDown(0.5, bpp); })});
  if (name == "E_MakeOrderOfHighPriorityMask") return CountAboveRule("planes", quorvel::GatherStepsDown);
  if (name == "E_MakePixelData")
    return Join({CountBelowRule([](size_t n) { return quorvel::RenderStepsDown(0.5f, n); }),
                 WeightRule<float>("opacity", [](float o) { return quorvel::RenderStepsDown(o, 4096); })});
  if (name == "E_MergeMaskVolume") return CountAboveRule("sources", quorvel::GatherStepsDown);
  if (name == "E_PixelDataToMaskData") return PixelRule(quorvel::CaptureStepsDown);
  return "";  // the volumes and E_SetEqualMaskValue take their vector forms on any input
}

// When (part of) an operation's vector form runs in integer lanes rather than in floating
// point; "" for operations that have no such choice.
std::string IntegerWhen(const std::string& name) {
  if (name == "E_AddAlphaBlendingImage") return RangeRule<float>("alpha", quorvel::BlendIsExactInIntegers);
  if (name == "E_MakePixelData") {
    // The pixels per step of the window from which a render tries the 16-bit division.
    const uint32_t span = 1000;
    for (size_t perStep = 1; perStep <= 4096; ++perStep)
      if (quorvel::RenderTriesMultiplier(perStep * span, span))
        return "grey by a 16-bit multiplier on slices of " + std::to_string(perStep) +
               " or more pixels per step of the window, where it gives every grey of the window";
  }
  return "";
}

}  // namespace

int main() {
  std::printf("instruction sets:");
  for (size_t k = 0; k < sizeof quorvel::kVectorIsas / sizeof quorvel::kVectorIsas[0]; ++k) {
    const Isa isa = quorvel::kVectorIsas[k];
    std::printf("%s %s %s", k ? "," : "", quorvel::IsaName(isa), quorvel::IsaAvailable(isa) ? "yes" : "no");
  }
  std::printf("\n");
  const char* form = quorvel::IsaName(quorvel::BestIsa());
  for (const char* name : {QUORVEL_EXPORT_NAMES}) {
    const std::string plainWhen = PlainWhen(name);
    std::printf("%-38s %s", name, form);
    const std::string integerWhen = IntegerWhen(name);
    if (!plainWhen.empty() && quorvel::BestIsa() != Isa::plain) std::printf("  (plain: %s)", plainWhen.c_str());
    if (!integerWhen.empty() && quorvel::BestIsa() != Isa::plain)
      std::printf("  (integer lanes: %s)", integerWhen.c_str());
    std::printf("\n");
  }
  std::printf("Every form gives the same bytes; the last few pixels of a call, short of one\n"
              "vector block, go through the plain form.\n");
  return 0;
}
