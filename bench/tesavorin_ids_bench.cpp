// Parsing an entry file whose ids were crafted to share slots of the program's index of entries by
// id, against the same file with consecutive ids, in one run and alternating, so that a noisy
// machine slows all alike. Two crafted sets:
//  - against the slot hash without a key (the finalizer as the source shows it, key 0): what anyone
//    can compute. Every one of these ids falls into the same few slots of an unkeyed table, which
//    made reading them quadratic; against this process's random key they are ordinary ids, and the
//    ratio's median should stay near 1;
//  - against the hash with this very process's key (Unit1::mezcla_id): what an attacker who knew the
//    key could send. All but a window's worth of them find their slots taken and go to the ordered
//    map beside the table, so the ratio shows the price of that fallback: a constant factor, never
//    more than logarithmic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tesavorin/Unit1.h"

namespace {

constexpr int kEntries = 40000;
constexpr int kLinesPerEntry = 4;
// Ids whose hash starts with this many zero bits all want the first slots of a table of up to
// 2^17 slots (the table of 40 000 entries): 14 bits leaves them 8 slots.
constexpr int kZeroBits = 14;

// The hash of the program with a key of 0.
std::uint64_t sin_clave(int id) {
  std::uint64_t h = static_cast<std::uint32_t>(id);
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h;
}

// The first kEntries positive ids whose hash starts with kZeroBits zero bits.
template <class Hash>
std::vector<int> ids_que_chocan(Hash hash) {
  std::vector<int> ids;
  for (int id = 1; static_cast<int>(ids.size()) < kEntries && id < 0x7FFFFFFF; ++id)
    if (hash(id) >> (64 - kZeroBits) == 0) ids.push_back(id);
  return ids;
}

std::vector<int> consecutivos() {
  // Ids of ten digits, as most of the crafted ones have: the files read alike.
  std::vector<int> ids;
  for (int j = 1; j <= kEntries; ++j) ids.push_back((1 << 30) + j);
  return ids;
}

// Every entry gets its lines in turns, so that each line looks its entry up by id.
std::string archivo(const std::vector<int> &ids) {
  std::string s = "1,2,0,2\r\n";
  for (int vuelta = 0; vuelta < kLinesPerEntry; ++vuelta)
    for (int id : ids) s += "5,4110,1,,,,," + std::to_string(id) + ",,R,0,1.5,,,,,,,,17/08/2021,30/09/2021\r\n";
  return s;
}

double segundos_de_parseo(const std::string &texto) {
  const auto t0 = std::chrono::steady_clock::now();
  Unit1::TAsientos a;
  Unit1::leo_asientos_texto("202301", texto, a);
  benchmark::DoNotOptimize(a.Count());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ParseIdsCraftedAgainstTheSlotHashAgainstConsecutiveIds(benchmark::State &state) {
  static const std::string piso = archivo(consecutivos());
  static const std::vector<int> sin_clave_ids = ids_que_chocan(sin_clave);
  static const std::vector<int> con_clave_ids = ids_que_chocan(Unit1::mezcla_id);
  static const std::string contra_sin_clave = archivo(sin_clave_ids), contra_clave = archivo(con_clave_ids);
  if (static_cast<int>(sin_clave_ids.size()) < kEntries || static_cast<int>(con_clave_ids.size()) < kEntries) {
    state.SkipWithError("too few crafted ids");
    return;
  }
  const std::string *archivos[3] = {&piso, &contra_sin_clave, &contra_clave};
  std::vector<double> tiempos[3], razon_sin_clave, razon_clave;
  int turno = 0;
  for (auto _ : state) {
    // The three files in a rotating order.
    double t[3];
    for (int k = 0; k < 3; ++k) {
      const int i = (turno + k) % 3;
      t[i] = segundos_de_parseo(*archivos[i]);
    }
    turno = (turno + 1) % 3;
    for (int i = 0; i < 3; ++i) tiempos[i].push_back(t[i]);
    razon_sin_clave.push_back(t[1] / t[0]);
    razon_clave.push_back(t[2] / t[0]);
    state.SetIterationTime(t[1] + t[2]);
  }
  state.counters["entries"] = kEntries;
  state.counters["lines"] = kEntries * kLinesPerEntry;
  state.counters["consecutive_ms"] = mediana(tiempos[0]) * 1e3;
  state.counters["unkeyed_crafted_ms"] = mediana(tiempos[1]) * 1e3;
  state.counters["keyed_crafted_ms"] = mediana(tiempos[2]) * 1e3;
  state.counters["ratio_unkeyed_median"] = mediana(razon_sin_clave);
  state.counters["ratio_keyed_median"] = mediana(razon_clave);
}
BENCHMARK(BM_ParseIdsCraftedAgainstTheSlotHashAgainstConsecutiveIds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
