# Long run of the model-based test: many more and longer random operation
# sequences than the default test run uses.

.PHONY: stress

stress: install
	cd tests && MIREL_STRESS=1 ../$(VPY) -m pytest -c ../pyproject.toml --rootdir=.. $(PYTEST_ARGS) test_model.py
