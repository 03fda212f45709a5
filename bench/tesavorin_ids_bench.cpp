// Parsing an entry file whose ids are multiples of 65536 against the same file with consecutive
// ids, in one run and alternating, so that a noisy machine slows both alike. The index of entries
// by id should make the two cost the same: the ratio's median should stay near 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tesavorin/Unit1.h"

namespace {

constexpr int kEntries = 32000;  // 32000 * 65536 stays below 2^31
constexpr int kLinesPerEntry = 4;

// Every entry gets its lines in turns, so that each line looks its entry up by id. The ids are
// base + j * paso.
std::string archivo(int base, int paso) {
  std::string s = "1,2,0,2\r\n";
  for (int vuelta = 0; vuelta < kLinesPerEntry; ++vuelta)
    for (int j = 1; j <= kEntries; ++j)
      s += "5,4110,1,,,,," + std::to_string(base + j * paso) + ",,R,0,1.5,,,,,,,,17/08/2021,30/09/2021\r\n";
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

void BM_ParseIdsMultiplesOf65536AgainstConsecutiveIds(benchmark::State &state) {
  // Consecutive ids of ten digits, as most of the multiples have: the two files read alike.
  static const std::string consecutivos = archivo(1 << 30, 1), espaciados = archivo(0, 65536);
  std::vector<double> piso, nuestro, razones;
  bool primero_piso = true;
  for (auto _ : state) {
    double p, n;
    if (primero_piso) {
      p = segundos_de_parseo(consecutivos);
      n = segundos_de_parseo(espaciados);
    } else {
      n = segundos_de_parseo(espaciados);
      p = segundos_de_parseo(consecutivos);
    }
    primero_piso = !primero_piso;
    piso.push_back(p);
    nuestro.push_back(n);
    razones.push_back(n / p);
    state.SetIterationTime(n);
  }
  state.counters["lines"] = kEntries * kLinesPerEntry;
  state.counters["consecutive_ms"] = mediana(piso) * 1e3;
  state.counters["multiples_ms"] = mediana(nuestro) * 1e3;
  state.counters["ratio_median"] = mediana(razones);
}
BENCHMARK(BM_ParseIdsMultiplesOf65536AgainstConsecutiveIds)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
