// The tail functions that no routine exposes (pnorm_upper, pt_upper,
// pf_upper) against R's own pnorm, pt and pf, plus their edge values; and
// combine_radii, which only the pair tests reach.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "stats/distributions.h"
#include "stats/radius_combination.h"

namespace {

using raravuzi::pf_upper;
using raravuzi::pnorm_upper;
using raravuzi::pt_upper;
using raravuzi::pt_two_sided;

// Machine epsilon, about 2.2e-16, is the unit that every tolerance below is counted in.
constexpr double kEps = std::numeric_limits<double>::epsilon();
// Infinity and a quiet NaN probe the edges. NaN compares unequal to itself, so the tests check NaN
// results with std::isnan, never EXPECT_EQ.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Relative error of got against ref, taken as 0 when the two compare equal. This lets an exact 0
// or an exact infinity on both sides pass, instead of giving 0/0 or NaN from inf - inf. A NaN
// result never compares equal and gives NaN, which fails every EXPECT_LE.
double rel_err(double got, double ref) { return got == ref ? 0.0 : std::fabs(got - ref) / std::fabs(ref); }

// The incomplete-beta form loses digits in known ways: exp(L) turns the
// rounding of L into about |log p| * eps in far tails, and the rounding of
// x = df / (...) together with the cancellation of the log-gamma terms costs
// about df * eps.
double beta_bound(double ref, double df) {
  // Worked example: for ref = 1e-300 and df = 7, |log ref| is about 690.8, so the bound is 1e-13 +
  // 6.1e-13 + 2.0e-13, about 9.1e-13. For ref = 0.5 and df = 1e4, the df term 128 * eps * 1e4,
  // about 2.8e-10, dominates.
  return 1e-13 + 4 * kEps * std::fabs(std::log(ref)) + 128 * kEps * df;
}

// Reference values printed by R 4.2 with sprintf("%.17g"):
//   pnorm(x, lower.tail = FALSE)
struct NormCase { double x, ref; };
// The x values run from -38, where the upper tail rounds to exactly 1, through 0 (exactly 0.5) to
// 37.5. The tail at 37.5, 4.6e-308, lies just above the smallest normal double, so both ends of
// the double range are exercised.
const std::vector<NormCase> kNorm = {
    {-38, 1},
    {-20, 1},
    {-8, 0.99999999999999933},
    {-3, 0.9986501019683699},
    {-1, 0.84134474606854293},
    {-0.001, 0.50039894221391101},
    {0, 0.5},
    {0.001, 0.49960105778608893},
    {0.5, 0.30853753872598694},
    {1.96, 0.024997895148220428},
    {5, 2.8665157187919391e-07},
    {10, 7.6198530241605269e-24},
    {20, 2.7536241186062337e-89},
    {37.5, 4.6053530095819552e-308},
};

//   pt(t, df, lower.tail = FALSE) over
//   expand.grid(t = c(-40, -6, -2.5, -1, -0.3, -1e-6, 1e-6, 0.3, 1, 2.5, 6, 40, 1e3, 1e6),
//               df = c(0.4, 1, 2, 3.5, 7, 30, 100, 1e4))
struct TCase { double t, df, ref; };
// Fourteen t values by eight df values give 112 cases, with t varying fastest as expand.grid lists
// them. Refs of exactly 1 or exactly 0 mark where the reference rounds or underflows. The pair at
// -1e-6 and 1e-6 checks the tail just either side of 0.5.
const std::vector<TCase> kT = {
    {-40, 0.40000000000000002, 0.92408263847793481},
    {-6, 0.40000000000000002, 0.83805900156946855},
    {-2.5, 0.40000000000000002, 0.77152424222370686},
    {-1, 0.40000000000000002, 0.68114782495573278},
    {-0.29999999999999999, 0.40000000000000002, 0.57209524569825354},
    {-9.9999999999999995e-07, 0.40000000000000002, 0.50000025222943412},
    {9.9999999999999995e-07, 0.40000000000000002, 0.49999974777056588},
    {0.29999999999999999, 0.40000000000000002, 0.42790475430174651},
    {1, 0.40000000000000002, 0.31885217504426727},
    {2.5, 0.40000000000000002, 0.22847575777629311},
    {6, 0.40000000000000002, 0.16194099843053145},
    {40, 0.40000000000000002, 0.075917361522065185},
    {1000, 0.40000000000000002, 0.020949697086768037},
    {1000000, 0.40000000000000002, 0.001321836585838794},
    {-40, 1, 0.99204391008797421},
    {-6, 1, 0.94743154328874657},
    {-2.5, 1, 0.87888105840915665},
    {-1, 1, 0.75000000000000022},
    {-0.29999999999999999, 1, 0.59277357907774231},
    {-9.9999999999999995e-07, 1, 0.50000031830988623},
    {9.9999999999999995e-07, 1, 0.49999968169011383},
    {0.29999999999999999, 1, 0.40722642092225769},
    {1, 1, 0.24999999999999978},
    {2.5, 1, 0.12111894159084335},
    {6, 1, 0.052568456711253424},
    {40, 1, 0.007956089912025812},
    {1000, 1, 0.00031830978008055887},
    {1000000, 1, 3.1830988618368455e-07},
    {-40, 2, 0.99968779266390762},
    {-6, 2, 0.98666426339228763},
    {-2.5, 2, 0.9351941398892446},
    {-1, 2, 0.78867513459481287},
    {-0.29999999999999999, 2, 0.60375716957991121},
    {-9.9999999999999995e-07, 2, 0.50000035355339056},
    {9.9999999999999995e-07, 2, 0.49999964644660944},
    {0.29999999999999999, 2, 0.39624283042008879},
    {1, 2, 0.21132486540518713},
    {2.5, 2, 0.064805860110755398},
    {6, 2, 0.013335736607712385},
    {40, 2, 0.0003122073360923703},
    {1000, 2, 4.9999925000125002e-07},
    {1000000, 2, 4.9999999999925005e-13},
    {-40, 3.5, 0.99999561677944526},
    {-6, 3.5, 0.99705552367754224},
    {-2.5, 3.5, 0.96215267809525495},
    {-1, 3.5, 0.80933137321827719},
    {-0.29999999999999999, 3.5, 0.60943329508005517},
    {-9.9999999999999995e-07, 3.5, 0.5000003717723438},
    {9.9999999999999995e-07, 3.5, 0.49999962822765626},
    {0.29999999999999999, 3.5, 0.39056670491994483},
    {1, 3.5, 0.19066862678172278},
    {2.5, 3.5, 0.037847321904745025},
    {6, 3.5, 0.002944476322457821},
    {40, 3.5, 4.3832205546865114e-06},
    {1000, 3.5, 5.6280760643370629e-11},
    {1000000, 3.5, 1.779762839790805e-21},
    {-40, 7, 0.99999999920489102},
    {-6, 7, 0.99972887082899864},
    {-2.5, 7, 0.97950389070712363},
    {-1, 7, 0.82469166858989629},
    {-0.29999999999999999, 7, 0.61355497479893284},
    {-9.9999999999999995e-07, 7, 0.50000038499145083},
    {9.9999999999999995e-07, 7, 0.49999961500854917},
    {0.29999999999999999, 7, 0.38644502520106716},
    {1, 7, 0.17530833141010374},
    {2.5, 7, 0.020496109292876437},
    {6, 7, 0.00027112917100140482},
    {40, 7, 7.951089992425214e-10},
    {1000, 7, 1.320491918760592e-19},
    {1000000, 7, 1.3205206763259244e-40},
    {-40, 30, 1},
    {-6, 30, 0.99999930286156169},
    {-2.5, 30, 0.99094217546596663},
    {-1, 30, 0.83734569228698508},
    {-0.29999999999999999, 30, 0.61687694735782361},
    {-9.9999999999999995e-07, 30, 0.5000003956321849},
    {9.9999999999999995e-07, 30, 0.4999996043678151},
    {0.29999999999999999, 30, 0.38312305264217639},
    {1, 30, 0.16265430771301492},
    {2.5, 30, 0.009057824534033353},
    {6, 30, 6.9713843836023587e-07},
    {40, 30, 6.8630225972031808e-28},
    {1000, 30, 1.0360017415558858e-69},
    {1000000, 30, 1.0364534648044268e-159},
    {-40, 100, 1},
    {-6, 100, 0.99999998413754243},
    {-2.5, 100, 0.99297710543796147},
    {-1, 100, 0.84013792210793814},
    {-0.29999999999999999, 100, 0.61760005984984823},
    {-9.9999999999999995e-07, 100, 0.50000039794618689},
    {9.9999999999999995e-07, 100, 0.49999960205381305},
    {0.29999999999999999, 100, 0.38239994015015177},
    {1, 100, 0.15986207789206186},
    {2.5, 100, 0.0070228945620385841},
    {6, 100, 1.5862457514014301e-08},
    {40, 100, 1.2310538010700368e-63},
    {1000, 100, 3.9598093039741064e-202},
    {1000000, 100, 0},
    {-40, 10000, 1},
    {-6, 10000, 0.99999999897919079},
    {-2.5, 10000, 0.99378239022470816},
    {-1, 10000, 0.84133264783478534},
    {-0.29999999999999999, 10000, 0.61790830438533395},
    {-9.9999999999999995e-07, 10000, 0.50000039893230697},
    {9.9999999999999995e-07, 10000, 0.49999960106769303},
    {0.29999999999999999, 10000, 0.3820916956146661},
    {1, 10000, 0.15866735216521471},
    {2.5, 10000, 0.006217609775291847},
    {6, 10000, 1.0208092364613102e-09},
    {40, 10000, 0},
    {1000, 10000, 0},
    {1000000, 10000, 0},
};

//   pf(f, df1, df2, lower.tail = FALSE) over
//   expand.grid(f = c(1e-10, 0.01, 0.3, 1, 1.7, 4, 20, 150, 1e4, 1e8),
//               df1 = c(1, 2, 3.5, 10, 60), df2 = c(1, 2.5, 5, 30, 250))
struct FCase { double f, df1, df2, ref; };
// Ten f values by five df1 by five df2 give 250 cases, with f varying fastest. They include exact
// 1s near f = 0 and refs that underflow to 0 for large f and df2. One is the subnormal 4.4e-319,
// at f = 1e4, df1 = 10, df2 = 250.
const std::vector<FCase> kF = {
    {1e-10, 1, 1, 0.99999363380227657},
    {0.01, 1, 1, 0.93654896513889285},
    {0.29999999999999999, 1, 1, 0.68099427996002304},
    {1, 1, 1, 0.50000000000000044},
    {1.7, 1, 1, 0.41652159022711394},
    {4, 1, 1, 0.29516723530086642},
    {20, 1, 1, 0.140048696093102},
    {150, 1, 1, 0.051864735965384774},
    {10000, 1, 1, 0.0063659855298165095},
    {100000000, 1, 1, 6.3661977024551526e-05},
    {1e-10, 2, 1, 0.99999999989999999},
    {0.01, 2, 1, 0.99014754297667429},
    {0.29999999999999999, 2, 1, 0.79056941504209499},
    {1, 2, 1, 0.57735026918962573},
    {1.7, 2, 1, 0.47673129462279618},
    {4, 2, 1, 0.33333333333333331},
    {20, 2, 1, 0.15617376188860607},
    {150, 2, 1, 0.057639041770423498},
    {10000, 2, 1, 0.0070708910417990279},
    {100000000, 2, 1, 7.0710677941878056e-05},
    {1e-10, 3.5, 1, 1},
    {0.01, 3.5, 1, 0.99892852410438726},
    {0.29999999999999999, 3.5, 1, 0.84791809828130993},
    {1, 3.5, 1, 0.61866274643655439},
    {1.7, 3.5, 1, 0.50845881461276421},
    {4, 3.5, 1, 0.35314956067744896},
    {20, 3.5, 1, 0.16450473024778789},
    {150, 3.5, 1, 0.060623601452516523},
    {10000, 3.5, 1, 0.0074352875480758257},
    {100000000, 3.5, 1, 7.4354468587087996e-05},
    {1e-10, 10, 1, 1},
    {0.01, 10, 1, 0.99999841044682447},
    {0.29999999999999999, 10, 1, 0.9021453857421875},
    {1, 10, 1, 0.65910686769793991},
    {1.7, 10, 1, 0.53917408132874522},
    {4, 10, 1, 0.37210639425702702},
    {20, 10, 1, 0.17243484079903243},
    {150, 10, 1, 0.063463572478650948},
    {10000, 10, 1, 0.0077820250090285745},
    {100000000, 10, 1, 7.7821676650533089e-05},
    {1e-10, 60, 1, 1},
    {0.01, 60, 1, 0.99999999999997868},
    {0.29999999999999999, 60, 1, 0.92713338425894065},
    {1, 60, 1, 0.67867349670675348},
    {1.7, 60, 1, 0.55389020336375905},
    {4, 60, 1, 0.38109604056201701},
    {20, 60, 1, 0.17617712046478853},
    {150, 60, 1, 0.064802923867290502},
    {10000, 60, 1, 0.0079455364820691498},
    {100000000, 60, 1, 7.945671101467958e-05},
    {1e-10, 1, 2.5, 0.9999927638255196},
    {0.01, 1, 2.5, 0.92780654406248964},
    {0.29999999999999999, 1, 2.5, 0.62892063799105447},
    {1, 1, 2.5, 0.40406102727827353},
    {1.7, 1, 2.5, 0.29936345328408132},
    {4, 1, 2.5, 0.15739149575796599},
    {20, 1, 2.5, 0.030321064204150296},
    {150, 1, 2.5, 0.0026969123910327644},
    {10000, 1, 2.5, 1.4383298423332362e-05},
    {100000000, 1, 2.5, 1.4386794031984452e-10},
    {1e-10, 2, 2.5, 0.99999999989999999},
    {0.01, 2, 2.5, 0.99008922657476828},
    {0.29999999999999999, 2, 2.5, 0.76422790867188173},
    {1, 2, 2.5, 0.47963334520580581},
    {1.7, 2, 2.5, 0.34186921621074967},
    {4, 2, 2.5, 0.16631766801381181},
    {20, 2, 2.5, 0.028969356500320724},
    {150, 2, 2.5, 0.0024918292940311034},
    {10000, 2, 2.5, 1.3215075905134484e-05},
    {100000000, 2, 2.5, 1.3217140586489219e-10},
    {1e-10, 3.5, 2.5, 1},
    {0.01, 3.5, 2.5, 0.9992387543814063},
    {0.29999999999999999, 3.5, 2.5, 0.84563842091445562},
    {1, 3.5, 2.5, 0.52665017109990608},
    {1.7, 3.5, 2.5, 0.36596004615866917},
    {4, 3.5, 2.5, 0.16994125298636648},
    {20, 3.5, 2.5, 0.028128858978697775},
    {150, 3.5, 2.5, 0.0023836471011750553},
    {10000, 3.5, 2.5, 1.2610784252861523e-05},
    {100000000, 3.5, 2.5, 1.2612285416799982e-10},
    {1e-10, 10, 2.5, 1},
    {0.01, 10, 2.5, 0.99999985811451919},
    {0.29999999999999999, 10, 2.5, 0.92959978410546407},
    {1, 10, 2.5, 0.5808678289025202},
    {1.7, 10, 2.5, 0.39147326346650263},
    {4, 10, 2.5, 0.17272529207488194},
    {20, 10, 2.5, 0.027218949061714563},
    {150, 10, 2.5, 0.0022761651287792808},
    {10000, 10, 2.5, 1.2016837357469957e-05},
    {100000000, 10, 2.5, 1.2017880406493905e-10},
    {1e-10, 60, 2.5, 1},
    {0.01, 60, 2.5, 1},
    {0.29999999999999999, 60, 2.5, 0.96743149653443572},
    {1, 60, 2.5, 0.61169327460999279},
    {1.7, 60, 2.5, 0.40491239578775901},
    {4, 60, 2.5, 0.17380173798280349},
    {20, 60, 2.5, 0.026744552292588996},
    {150, 60, 2.5, 0.0022230161781861464},
    {10000, 60, 2.5, 1.1725145366707972e-05},
    {100000000, 60, 2.5, 1.1725993476918707e-10},
    {1e-10, 1, 5, 0.99999240786620369},
    {0.01, 1, 5, 0.9242301411546604},
    {0.29999999999999999, 1, 5, 0.60743549407592434},
    {1, 1, 5, 0.36321746764912255},
    {1.7, 1, 5, 0.24908610287423916},
    {4, 1, 5, 0.10193947882985828},
    {20, 1, 5, 0.0065662718275630054},
    {150, 1, 5, 6.4201410779279818e-05},
    {10000, 1, 5, 1.8960014224623655e-09},
    {100000000, 1, 5, 1.8980332457517552e-19},
    {1e-10, 2, 5, 0.99999999989999999},
    {0.01, 2, 5, 0.99006958229804776},
    {0.29999999999999999, 2, 5, 0.75327740953688438},
    {1, 2, 5, 0.43120115037169204},
    {1.7, 2, 5, 0.27335485750087157},
    {4, 2, 5, 0.091741667595568399},
    {20, 2, 5, 0.0041152263374485566},
    {150, 2, 5, 3.4409266308222553e-05},
    {10000, 2, 5, 9.8759440655997617e-10},
    {100000000, 2, 5, 9.8821170703938752e-20},
    {1e-10, 3.5, 5, 1},
    {0.01, 3.5, 5, 0.99935581581643484},
    {0.29999999999999999, 3.5, 5, 0.84814518284327267},
    {1, 3.5, 5, 0.47632474782869438},
    {1.7, 3.5, 5, 0.28370219342123137},
    {4, 3.5, 5, 0.082395854080197908},
    {20, 3.5, 5, 0.0030008658312022131},
    {150, 3.5, 5, 2.3329668394983586e-05},
    {10000, 3.5, 5, 6.6136663346978076e-10},
    {100000000, 3.5, 5, 6.6165346266984545e-20},
    {1e-10, 10, 5, 1},
    {0.01, 10, 5, 0.99999996683092407},
    {0.29999999999999999, 10, 5, 0.95030325886648837},
    {1, 10, 5, 0.53488057346219964},
    {1.7, 10, 5, 0.29030622581615645},
    {4, 10, 5, 0.069635199391842165},
    {20, 10, 5, 0.0020320180685846115},
    {150, 10, 5, 1.4784380759555652e-05},
    {10000, 10, 5, 4.14623628687585e-10},
    {100000000, 10, 5, 4.1473468887212999e-20},
    {1e-10, 60, 5, 1},
    {0.01, 60, 5, 1},
    {0.29999999999999999, 60, 5, 0.98990781519245319},
    {1, 60, 5, 0.57436375095438164},
    {1.7, 60, 5, 0.29109999317410568},
    {4, 60, 5, 0.061784023281716352},
    {20, 60, 5, 0.001605086303682314},
    {150, 60, 5, 1.132419850326095e-05},
    {10000, 60, 5, 3.1604447758280736e-10},
    {100000000, 60, 5, 3.1610561621457352e-20},
    {1e-10, 1, 30, 0.99999208735630218},
    {0.01, 1, 30, 0.92100961179027108},
    {0.29999999999999999, 1, 30, 0.58793481536794867},
    {1, 1, 30, 0.32530861542602985},
    {1.7, 1, 30, 0.20220458264392643},
    {4, 1, 30, 0.054625044962983101},
    {20, 1, 30, 0.00010292101786378162},
    {150, 1, 30, 3.3450830050127845e-13},
    {10000, 1, 30, 1.9846117967270174e-39},
    {100000000, 1, 30, 2.072897893954824e-99},
    {1e-10, 2, 30, 0.99999999989999999},
    {0.01, 2, 30, 0.99005313245476845},
    {0.29999999999999999, 2, 30, 0.74301472998851903},
    {1, 2, 30, 0.37981240581524567},
    {1.7, 2, 30, 0.19981211583178266},
    {4, 2, 30, 0.028844623295696835},
    {20, 2, 30, 3.0223741114145734e-06},
    {150, 2, 30, 2.3939204936916372e-16},
    {10000, 2, 30, 4.2815851097626775e-43},
    {100000000, 2, 30, 4.3789290512078642e-103},
    {1e-10, 3.5, 30, 1},
    {0.01, 3.5, 30, 0.99946045137550565},
    {0.29999999999999999, 3.5, 30, 0.85313273187488303},
    {1, 3.5, 30, 0.41546474016596546},
    {1.7, 3.5, 30, 0.18198450745199118},
    {4, 3.5, 30, 0.012874122870882},
    {20, 3.5, 30, 9.6926369739023639e-08},
    {150, 3.5, 30, 8.1789653136728066e-19},
    {10000, 3.5, 30, 8.4560770164474373e-46},
    {100000000, 3.5, 30, 8.5706026479207693e-106},
    {1e-10, 10, 30, 1},
    {0.01, 10, 30, 0.9999999954728509},
    {0.29999999999999999, 10, 30, 0.97558677806574134},
    {1, 10, 30, 0.46542429049441136},
    {1.7, 10, 30, 0.12688997602266849},
    {4, 10, 30, 0.0015169284336007316},
    {20, 10, 30, 1.2385230302274096e-10},
    {150, 10, 30, 8.762018068250585e-23},
    {10000, 10, 30, 5.5304447047821621e-50},
    {100000000, 10, 30, 5.56163322478052e-110},
    {1e-10, 60, 30, 1},
    {0.01, 60, 30, 1},
    {0.29999999999999999, 60, 30, 0.99996405322891047},
    {1, 60, 30, 0.51406333451534703},
    {1.7, 60, 30, 0.057322765464939376},
    {4, 60, 30, 4.7094592779225486e-05},
    {20, 60, 30, 7.5659183086989893e-14},
    {150, 60, 30, 1.3924572010938025e-26},
    {10000, 60, 30, 7.0015616381581536e-54},
    {100000000, 60, 30, 7.0163442553411894e-114},
    {1e-10, 1, 250, 0.99999202912922835},
    {0.01, 1, 250, 0.92042446929581678},
    {0.29999999999999999, 1, 250, 0.58437109317741875},
    {1, 1, 250, 0.31827742223345507},
    {1.7, 1, 250, 0.19348726079835943},
    {4, 1, 250, 0.046582105343251426},
    {20, 1, 250, 1.1758611793868251e-05},
    {150, 1, 250, 2.4985933546011798e-27},
    {10000, 1, 250, 1.2878714993891991e-203},
    {100000000, 1, 250, 0},
    {1e-10, 2, 250, 0.99999999989999999},
    {0.01, 2, 250, 0.99005022974806089},
    {0.29999999999999999, 2, 250, 0.74108453715401323},
    {1, 2, 250, 0.36934607340941694},
    {1.7, 2, 250, 0.18478842572410811},
    {4, 2, 250, 0.019500144904864094},
    {20, 2, 250, 8.7649884195936992e-09},
    {150, 2, 250, 1.5745806033179841e-43},
    {10000, 2, 250, 2.7502529562029947e-239},
    {100000000, 2, 250, 0},
    {1e-10, 3.5, 250, 1},
    {0.01, 3.5, 250, 0.99947963718210331},
    {0.29999999999999999, 3.5, 250, 0.8544136589941751},
    {1, 3.5, 250, 0.40157226132446777},
    {1.7, 3.5, 250, 0.15886695406697943},
    {4, 3.5, 250, 0.0054905247579120119},
    {20, 3.5, 250, 5.30150265649537e-13},
    {150, 3.5, 250, 1.1635083562075355e-60},
    {10000, 3.5, 250, 9.0556786582563795e-268},
    {100000000, 3.5, 250, 0},
    {1e-10, 10, 250, 1},
    {0.01, 10, 250, 0.9999999973010294},
    {0.29999999999999999, 10, 250, 0.98071833942909059},
    {1, 10, 250, 0.44392764810649143},
    {1.7, 10, 250, 0.081089483980827243},
    {4, 10, 250, 4.298491294469761e-05},
    {20, 10, 250, 5.5127597075425703e-27},
    {150, 10, 250, 1.3772772163403396e-99},
    {10000, 10, 250, 4.4097335153914619e-319},
    {100000000, 10, 250, 0},
    {1e-10, 60, 250, 1},
    {0.01, 60, 250, 1},
    {0.29999999999999999, 60, 250, 0.99999987314775018},
    {1, 60, 250, 0.48341255463027677},
    {1.7, 60, 250, 0.0026868168098613536},
    {4, 60, 250, 7.3170861955751544e-15},
    {20, 60, 250, 3.0060091357301791e-67},
    {150, 60, 250, 7.9634850172966988e-166},
    {10000, 60, 250, 0},
    {100000000, 60, 250, 0},
};

TEST(Distributions, NormalTailMatchesR) {
  for (const auto& c : kNorm) {
    // erfc's argument x / sqrt(2) is rounded; the tail amplifies that
    // relative error about x^2-fold.
    const double bound = 2 * kEps + 4 * kEps * c.x * c.x;
    // Worked bound: at x = 20 it is 2 eps + 1600 eps, about 3.6e-13, and at x = 37.5 it is 5627
    // eps, about 1.25e-12. At x = 0 only 2 eps is allowed, so 0.5 must come out nearly exact.
    EXPECT_LE(rel_err(pnorm_upper(c.x), c.ref), bound) << "x = " << c.x;
  }
  // NaN in gives NaN out, and the infinite arguments must give the exact limits 0 and 1, not
  // values within a tolerance.
  EXPECT_TRUE(std::isnan(pnorm_upper(kNaN)));
  EXPECT_EQ(pnorm_upper(kInf), 0.0);
  EXPECT_EQ(pnorm_upper(-kInf), 1.0);
}

TEST(Distributions, UpperTTailMatchesR) {
  // Each case gets beta_bound with its own df, so the df = 1e4 rows get the loosest allowance and
  // the df = 0.4 rows the tightest.
  for (const auto& c : kT)
    EXPECT_LE(rel_err(pt_upper(c.t, c.df), c.ref), beta_bound(c.ref, c.df))
        << "t = " << c.t << ", df = " << c.df;
}

// pt_two_sided must be exactly symmetric in t and agree within 4 eps with twice the upper tail at
// |t|. For example, t = 1 on 1 df gives about 2 * 0.25 = 0.5.
TEST(Distributions, TwoSidedTIsTwiceTheUpperTail) {
  for (const auto& c : kT) {
    const double two = pt_two_sided(c.t, c.df);
    // Bitwise equality, not a tolerance: a negated t must give the identical double.
    EXPECT_EQ(two, pt_two_sided(-c.t, c.df));
    EXPECT_LE(rel_err(two, 2 * pt_upper(std::fabs(c.t), c.df)), 4 * kEps)
        << "t = " << c.t << ", df = " << c.df;
  }
}

// The df values range from 1e-3 to infinity and straddle the 1e10 switch to the normal limit. t =
// 0 gives exactly 0.5 and infinite t gives exactly 0 or 1 on either side of that switch.
TEST(Distributions, UpperTTailEdges) {
  for (double df : {1e-3, 0.5, 1.0, 7.0, 1e10, 1e11, kInf}) {
    EXPECT_EQ(pt_upper(0.0, df), 0.5) << df;
    // Negative zero compares equal to 0 and must give the same exact 0.5.
    EXPECT_EQ(pt_upper(-0.0, df), 0.5) << df;
    EXPECT_EQ(pt_upper(kInf, df), 0.0) << df;
    EXPECT_EQ(pt_upper(-kInf, df), 1.0) << df;
  }
  // Zero, negative, minus-infinite or NaN df yields NaN, and a NaN t does the same even with a
  // valid df.
  for (double df : {0.0, -1.0, -kInf, kNaN}) EXPECT_TRUE(std::isnan(pt_upper(1.0, df))) << df;
  EXPECT_TRUE(std::isnan(pt_upper(kNaN, 3.0)));
  // Above 1e10 the normal limit takes over exactly; 1e10 itself still runs
  // the incomplete beta, which differs from it by far more than rounding.
  for (double t : {-2.0, 0.3, 1.6, 4.0}) {
    const double normal = 0.5 * std::erfc(t / std::sqrt(2.0));
    // std::nextafter(1e10, kInf) is the first double above 1e10, the smallest df that must return
    // the normal tail bit for bit. An infinite df must do the same.
    EXPECT_EQ(pt_upper(t, std::nextafter(1e10, kInf)), normal);
    EXPECT_EQ(pt_upper(t, kInf), normal);
    EXPECT_LE(rel_err(pt_upper(t, 1e10), normal), 1e-3);
  }
  // For t = 1.6 the gap at df = 1e10 exceeds 1e-9 relative. So df = 1e10 itself is shown to take
  // the incomplete-beta path, not the normal limit.
  EXPECT_GT(rel_err(pt_upper(1.6, 1e10), 0.5 * std::erfc(1.6 / std::sqrt(2.0))), 1e-9);
}

TEST(Distributions, UpperFTailMatchesR) {
  // The F bound takes the larger of the two df, since either can carry the df * eps loss. For
  // example, df1 = 60 and df2 = 250 get 128 * eps * 250, about 7.1e-12, in that term.
  for (const auto& c : kF)
    EXPECT_LE(rel_err(pf_upper(c.f, c.df1, c.df2), c.ref), beta_bound(c.ref, std::fmax(c.df1, c.df2)))
        << "f = " << c.f << ", df1 = " << c.df1 << ", df2 = " << c.df2;
}

TEST(Distributions, UpperFTailEdges) {
  // Any f at or below 0, including -0 and minus infinity, gives exactly 1, and f = infinity gives
  // exactly 0.
  for (double f : {0.0, -0.0, -1.0, -kInf}) EXPECT_EQ(pf_upper(f, 2.0, 5.0), 1.0) << f;
  EXPECT_EQ(pf_upper(kInf, 2.0, 5.0), 0.0);
  // Zero, negative or NaN degrees of freedom, or a NaN f, all give NaN. The last row pairs a NaN f
  // with zero dfs, so NaN must come out whichever check applies first.
  const double bad[][3] = {{1, 0, 5}, {1, 2, 0}, {1, -1, 5}, {1, 2, -3},
                           {kNaN, 2, 5}, {1, kNaN, 5}, {1, 2, kNaN}, {kNaN, 0, 0}};
  for (const auto& b : bad) EXPECT_TRUE(std::isnan(pf_upper(b[0], b[1], b[2])));
  // F(1, df) is the square of t(df).
  for (double t : {0.2, 1.0, 2.5, 9.0})
    for (double df : {1.0, 4.0, 30.0}) EXPECT_LE(rel_err(pf_upper(t * t, 1.0, df), pt_two_sided(t, df)), 4 * kEps);
}

// ---- combine_radii --------------------------------------------------------

using raravuzi::CombinedTest;
using raravuzi::RadiusStat;
using raravuzi::combine_radii;

// Builds a RadiusStat from its t, df, p and influence, moving the influence vector in. Most tests
// below pass unit-length vectors, so a dot product reads directly as the cosine named in their
// comments.
RadiusStat stat(double t, double df, double p, std::vector<double> influence) {
  RadiusStat s;
  s.t = t;
  s.df = df;
  s.p = p;
  s.influence = std::move(influence);
  return s;
}

using raravuzi::RadiusCombination;
// kCauchy is the none enumerator. The tests below expect none, cauchy and the out-of-range codes
// -1 and 5 to take the Cauchy path, while only max_t and davies select the maximum-based
// combinations.
constexpr RadiusCombination kMaxT = RadiusCombination::max_t;
constexpr RadiusCombination kDavies = RadiusCombination::davies;
constexpr RadiusCombination kCauchy = RadiusCombination::none;
// A value that no option string gives.
RadiusCombination mode_of(int code) { return static_cast<RadiusCombination>(code); }

// Runs combine_radii and returns the invalid_argument message, or "no error" when the call
// returns. Any other exception type escapes and fails the calling test.
std::string message_of(const std::vector<RadiusStat>& stats, const std::vector<int>& radii,
                       RadiusCombination mode) {
  try {
    combine_radii(stats, radii, mode);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

// Empty input gives best = -1 and NaN p and p_best under every mode, including the out-of-range
// code 7.
TEST(RadiusCombination, NothingToCombine) {
  for (RadiusCombination mode : {kCauchy, kMaxT, kDavies, mode_of(7)}) {
    const CombinedTest r = combine_radii({}, {}, mode);
    EXPECT_EQ(r.best, -1);
    EXPECT_TRUE(std::isnan(r.p) && std::isnan(r.p_best));
  }
  // Cauchy with no p-value at all names no radius.
  const CombinedTest r = combine_radii({stat(1, 5, kNaN, {1}), stat(2, 5, kNaN, {1})}, {10, 20}, mode_of(5));
  // Two radii with only NaN p-values leave nothing to combine, so no radius is named. Under max-T
  // and Davies below, all-invalid radii still name the first entry.
  EXPECT_EQ(r.best, -1);
  EXPECT_TRUE(std::isnan(r.p) && std::isnan(r.p_best));
}

// Radius 20 has a NaN p and is skipped. Radii 30 and 40 tie at 0.04, and the first of them, 30, is
// named.
TEST(RadiusCombination, CauchyNamesTheFirstSmallestPValue) {
  const std::vector<RadiusStat> stats = {stat(1, 5, 0.3, {}), stat(2, 5, kNaN, {}),
                                         stat(3, 5, 0.04, {}), stat(3, 5, 0.04, {}),
                                         stat(0, 5, 0.9, {})};
  const std::vector<int> radii = {10, 20, 30, 40, 50};
  for (RadiusCombination mode : {kCauchy, RadiusCombination::cauchy, mode_of(-1)}) {
    const CombinedTest r = combine_radii(stats, radii, mode);
    EXPECT_EQ(r.best, 30);
    // p_best is the named radius's own p-value, reported unchanged.
    EXPECT_EQ(r.p_best, 0.04);
    // 0.5 - atan(mean tan((0.5 - p) pi)) / pi over the four finite p-values.
    const double pi = 3.141592653589793;
    // Traced: tan(0.2 pi) is about 0.727, tan(0.46 pi) about 7.916 twice, and tan(-0.4 pi) about
    // -3.078. The mean is about 3.370, so p is about 0.5 - 1.2824 / pi, roughly 0.092.
    const double mean = (std::tan(0.2 * pi) + 2 * std::tan(0.46 * pi) + std::tan(-0.4 * pi)) / 4;
    // The NaN entry is left out of both the sum and the count, so the mean divides by 4 rather
    // than 5.
    EXPECT_NEAR(r.p, 0.5 - std::atan(mean) / pi, 1e-15);
  }
}

TEST(RadiusCombination, MaxTThinsNearlyCollinearRadii) {
  // Radius 2 is almost collinear with radius 1 (cosine 0.999) and goes, so
  // max-T is the first radius's own two-sided p-value, although radius 2 has
  // the larger t; radius 3 lacks a t and does not count.
  const std::vector<RadiusStat> stats = {stat(2.0, 10, 0.07, {1, 0, 0}),
                                         stat(3.0, 10, 0.01, {0.999, std::sqrt(1 - 0.999 * 0.999), 0}),
                                         stat(kNaN, 10, kNaN, {0, 0, 1})};
  // The first two influence vectors have unit length, so their dot product is the cosine 0.999.
  // Radius 75 has a NaN t and is left out before any thinning.
  const CombinedTest r = combine_radii(stats, {25, 50, 75}, kMaxT);
  EXPECT_EQ(r.best, 25);
  // With radius 50 thinned away only one radius remains, so max-T reduces to its two-sided p for t
  // = 2.0 on 10 df.
  EXPECT_DOUBLE_EQ(r.p, pt_two_sided(2.0, 10));
  EXPECT_EQ(r.p_best, 0.07);
  // At cosine 0.99 both stay and the larger t wins.
  std::vector<RadiusStat> kept = stats;
  kept[1].influence = {0.99, std::sqrt(1 - 0.99 * 0.99), 0};
  // At cosine 0.99 radius 50 stays. With t = 3.0 above 2.0 it becomes best and reports its own p,
  // 0.01.
  const CombinedTest both = combine_radii(kept, {25, 50, 75}, kMaxT);
  EXPECT_EQ(both.best, 50);
  EXPECT_EQ(both.p_best, 0.01);
  // Two kept radii correlated at 0.99 make max-T stricter than radius 50 alone. Because they are
  // so correlated, it stays less strict than doubling that p-value.
  EXPECT_GT(both.p, pt_two_sided(3.0, 10));
  EXPECT_LT(both.p, 2 * pt_two_sided(3.0, 10));
}

TEST(RadiusCombination, MaxAndDaviesReportTheWinningRadius) {
  // Radius 5 has a NaN t and takes no part. The largest |t| is 2.5 at radius 45, and its negative
  // sign does not stop it winning.
  const std::vector<RadiusStat> stats = {stat(kNaN, 6, 0.5, {1, 0}), stat(1.5, 6, 0.18, {1, 0}),
                                         stat(-2.5, 6, 0.047, {0.6, 0.8})};
  const std::vector<int> radii = {5, 15, 45};
  for (RadiusCombination mode : {kMaxT, kDavies}) {
    const CombinedTest r = combine_radii(stats, radii, mode);
    EXPECT_EQ(r.best, 45) << static_cast<int>(mode);
    EXPECT_EQ(r.p_best, 0.047) << static_cast<int>(mode);
  }
  // norm_quantile of the small upper tail is negative, so m is the positive normal deviate with
  // the same tail as t = 2.5 on 6 df. acos(0.6), about 0.927, is the angle between the influence
  // vectors of radii 15 and 45.
  const double m = -raravuzi::norm_quantile(pt_upper(2.5, 6));
  const double davies = 2 * pnorm_upper(m) + std::exp(-m * m / 2) * std::acos(0.6) / 3.141592653589793;
  EXPECT_NEAR(combine_radii(stats, radii, kDavies).p, davies, 1e-15);
  // No valid radius: the first entry is named, p is NaN.
  std::vector<RadiusStat> none = stats;
  // A NaN df makes every radius invalid. The first entry, radius 5, is then named with its own p
  // of 0.5, while the combined p is NaN.
  for (auto& s : none) s.df = kNaN;
  for (RadiusCombination mode : {kMaxT, kDavies}) {
    const CombinedTest r = combine_radii(none, radii, mode);
    EXPECT_EQ(r.best, 5);
    EXPECT_TRUE(std::isnan(r.p));
    EXPECT_EQ(r.p_best, 0.5);
  }
}

TEST(RadiusCombination, OnlyTheFirstValidRadiusLengthIsRead) {
  // Longer influence vectors are cut to the first valid radius's length.
  const std::vector<RadiusStat> cut = {stat(1.0, 8, 0.3, {1, 0}), stat(2.0, 8, 0.1, {0.6, 0.8, 5, 5})};
  // The first valid radius has length 2, so the trailing 5, 5 of the second vector in cut are
  // never read. Both calls must therefore give the same p bit for bit.
  const std::vector<RadiusStat> same = {stat(1.0, 8, 0.3, {1, 0}), stat(2.0, 8, 0.1, {0.6, 0.8})};
  for (RadiusCombination mode : {kMaxT, kDavies})
    EXPECT_EQ(combine_radii(cut, {1, 2}, mode).p, combine_radii(same, {1, 2}, mode).p);
  // The length comes from the first valid radius, not the first entry: a
  // leading radius without a t and with no influence changes nothing.
  std::vector<RadiusStat> lead = same;
  // The new leading entry has radius 0, a NaN t and an empty influence vector, so it is skipped
  // before any length is taken.
  lead.insert(lead.begin(), stat(kNaN, 8, 0.9, {}));
  const double m = -raravuzi::norm_quantile(pt_upper(2.0, 8));
  const double davies = 2 * pnorm_upper(m) + std::exp(-m * m / 2) * std::acos(0.6) / 3.141592653589793;
  // Same Davies form as above, now for t = 2.0 on 8 df, with the single angle acos(0.6) between
  // the two valid radii.
  EXPECT_NEAR(combine_radii(lead, {0, 1, 2}, kDavies).p, davies, 1e-15);
  for (RadiusCombination mode : {kMaxT, kDavies}) {
    const CombinedTest r = combine_radii(lead, {0, 1, 2}, mode);
    EXPECT_EQ(r.p, combine_radii(same, {1, 2}, mode).p) << static_cast<int>(mode);
    // best is the radius value 2 of the t = 2.0 entry, not its position in the list.
    EXPECT_EQ(r.best, 2) << static_cast<int>(mode);
  }
}

TEST(RadiusCombination, RefusesMalformedInput) {
  // u3 has length 3 and is not unit-length; only its length matters in the mismatch cases.
  const std::vector<double> u3 = {1, 2, 3};
  std::vector<RadiusStat> seven;
  // Seven one-hot influence vectors are pairwise orthogonal, so none is thinned and all seven stay
  // valid. That is one dimension past the limit the max-T case reports.
  for (int k = 0; k < 7; ++k) {
    std::vector<double> u(7, 0.0);
    u[k] = 1;
    seven.push_back(stat(1 + 0.1 * k, 9, 0.2, u));
  }
  const std::vector<int> seven_radii = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    std::vector<RadiusStat> stats;
    std::vector<int> radii;
    RadiusCombination mode;
    std::string message;
  };
  // The count of radii must match the statistics under every mode, Cauchy included. An empty
  // influence on a valid radius is a length mismatch too, and each message names the combination
  // that refused it.
  const std::vector<Case> cases = {
      {{stat(1, 5, 0.3, u3)}, {}, kCauchy, "combine_radii: radii must have one entry per radius statistic"},
      {{stat(1, 5, 0.3, u3)}, {1, 2}, kMaxT, "combine_radii: radii must have one entry per radius statistic"},
      {{}, {4}, kDavies, "combine_radii: radii must have one entry per radius statistic"},
      {{stat(1, 5, 0.3, u3), stat(2, 5, 0.1, {1, 2})}, {1, 2}, kMaxT,
       "max_t: influence of every valid radius must be as long as the first valid one's"},
      {{stat(1, 5, 0.3, u3), stat(2, 5, 0.1, {})}, {1, 2}, kDavies,
       "davies_max: influence of every valid radius must be as long as the first valid one's"},
      {seven, seven_radii, kMaxT, "mvn_outside_qmc supports at most 6 dimensions"},
  };
  // Each case must throw invalid_argument with exactly its message. A case that returns yields "no
  // error" and fails the comparison.
  for (const Case& c : cases) EXPECT_EQ(message_of(c.stats, c.radii, c.mode), c.message);
  // A short vector of an invalid radius is never read; Davies and Cauchy
  // take any number of radii.
  EXPECT_EQ(message_of({stat(1, 5, 0.3, u3), stat(kNaN, 5, 0.1, {})}, {1, 2}, kMaxT), "no error");
  EXPECT_EQ(message_of(seven, seven_radii, kDavies), "no error");
  EXPECT_EQ(message_of(seven, seven_radii, kCauchy), "no error");
}

}  // namespace
