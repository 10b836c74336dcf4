# Shared test tables that come from Debian packages (the URL test table).
# Sourced by scripts/test. When they cannot be had, the suites that read
# them fail and say so; the rest still run.
bash "$root/scripts/fetch-testdata" "$build/testdata" ||
  echo "scripts/test: could not fetch the shared test tables into $build/testdata" >&2
export QXR_TESTDATA_DIR=$build/testdata
