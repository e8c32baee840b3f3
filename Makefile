# make demo   install what is missing, build, run the example against a throwaway slapd
# make test   install what is missing, build both ways, run the whole suite on each (in parallel)
# make bench  the search benchmark against libldap itself
# make lint   formatting, clang-tidy, ruff, mypy --strict and the per-CPython build checks
# make wheel  manylinux wheels for every CPython found and 3.14/3.15, into dist/ (scripts/wheel.sh)
PYTHON ?= python3
# $(PYTHON) itself, or the project's .venv when $(PYTHON) is externally
# managed or has no pip (Debian's python3); scripts/setup.sh makes the .venv.
PY := $(shell PYTHON=$(PYTHON) bash scripts/interpreter.sh)
RELEASE := build/release
ASAN := build/asan
CMAKE_FLAGS := -G Ninja -DPython_EXECUTABLE=$(PY)
PYTEST_FLAGS ?=
# Test files run in parallel, a worker per core (on 2 cores, 4 workers were
# no faster than 2); each worker starts its own servers. A file stays in one
# worker, so its module fixtures are made once. PYTEST_WORKERS=0: no workers.
PYTEST_WORKERS ?= $(shell nproc)
PYTEST_PARALLEL = $(if $(filter 0,$(PYTEST_WORKERS)),,-n $(PYTEST_WORKERS) --dist loadfile)
# A worker's leak report at its exit lands here (see tests/conftest.py).
LEAK_REPORTS := $(ASAN)/leak-reports

# The sanitizer runtime must be loaded before the interpreter starts.
# intercept_tls_get_addr=0: gcc 12's runtime takes a thread's dynamic TLS
# block that happens to start 16 bytes into a page for one with glibc
# 2.19's header before it, reads a start and size from the bytes there, and
# its leak check then scans that range and dies ("Tracer caught signal 11",
# seen with the GnuTLS child processes of test_tls_defaults). Those blocks
# are heap blocks that glibc's thread control block reaches, so the check
# still scans them, through the heap, without the interception.
ASAN_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:fast_unwind_on_malloc=0:intercept_tls_get_addr=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONMALLOC=pymalloc

.PHONY: all setup build asan demo test test-release test-asan bench lint wheel clean

all: build

setup:
	@PYTHON=$(PYTHON) bash scripts/setup.sh

build: setup
	@cmake -S . -B $(RELEASE) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(RELEASE)

asan: setup
	@cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DLDAP_SANITIZE=ON -DLDAP_FAULTS=ON >/dev/null
	@cmake --build $(ASAN)

demo: build
	LDAP_TEST_BUILD_DIR=$(RELEASE) $(PY) tests/slapdtest.py --tls --ldif examples/sample.ldif -- \
		env PYTHONPATH=$(RELEASE) $(PY) examples/demo.py

test: test-release test-asan

test-release: build
	LDAP_TEST_BUILD_DIR=$(RELEASE) $(PY) -m pytest -q $(PYTEST_PARALLEL) $(PYTEST_FLAGS)

# Under the sanitizers the long loops run shorter: they look for faults
# there, and memory figures mean nothing. A leak found at a worker's exit
# fails the run as one found at the main process's exit does.
test-asan: asan
	@rm -rf $(LEAK_REPORTS) && mkdir -p $(LEAK_REPORTS)
	$(ASAN_ENV) LDAP_TEST_BUILD_DIR=$(ASAN) LDAP_LEAK_ROUNDS=3000 LDAP_FUZZ_EXAMPLES=100 \
		LDAP_LEAK_REPORTS=$(CURDIR)/$(LEAK_REPORTS) \
		$(PY) -m pytest -q -p no:cacheprovider $(PYTEST_PARALLEL) $(PYTEST_FLAGS); \
	status=$$?; \
	for report in $(LEAK_REPORTS)/*; do \
		[ -e "$$report" ] || continue; cat "$$report"; status=1; \
		echo "test-asan: a test worker leaked memory (report above, from $$report)"; \
	done; \
	exit $$status

lint: setup
	@PYTHON=$(PY) RELEASE_DIR=$(RELEASE) bash scripts/lint.sh

wheel: setup
	@PYTHON=$(PY) bash scripts/wheel.sh

bench: build
	$(PY) bench/run.py --build-dir $(RELEASE)

clean:
	rm -rf build
