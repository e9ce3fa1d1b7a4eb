/*
 * ptzf_test_store.h - the PTZ centre's store read and written through a
 * test's own key map, for tests that start a real centre.
 */
#ifndef TESTS_COMPONENT_PTZF_TEST_STORE_H
#define TESTS_COMPONENT_PTZF_TEST_STORE_H

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "component/ptzfc/ptzf_center.h"

/* Sets the store's get and set on `values` under `lock`; the caller fills
 * the rest (commit, defaults, reboot, paths). Both must outlive the centre. */
inline void ptzf_test_store_on_map(ptzfc_store *s, std::map<std::string, std::string> *values, std::mutex *lock)
{
	s->get = [values, lock](const char *key) -> std::optional<std::string> {
		std::lock_guard l(*lock);
		auto it = values->find(key);
		return it == values->end() ? std::nullopt : std::optional<std::string>(it->second);
	};
	s->set = [values, lock](const char *key, const char *value) {
		std::lock_guard l(*lock);
		(*values)[key] = value;
		return 0;
	};
}

#endif
