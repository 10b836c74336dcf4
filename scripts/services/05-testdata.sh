# Shared test tables that come from Debian packages (the URL test table).
# Sourced by scripts/test.
bash "$root/scripts/fetch-testdata" "$build/testdata"
export QXR_TESTDATA_DIR=$build/testdata
