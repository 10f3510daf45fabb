#!/usr/bin/env bash
# The number of cores this process may use, as the package itself counts
# them (parallelly::availableCores(): the affinity, cgroups' quotas, a
# scheduler's allocation), or nproc's count where parallelly is missing.
#   tools/cores.sh
Rscript -e 'cat(parallelly::availableCores(), "\n", sep = "")' 2>/dev/null || nproc
