/*
 * handler_slot.h - a server handler field of the service context that may be
 * replaced while other threads use the handler.
 *
 * Readers take a reference (get) and keep the handler alive for as long as
 * they hold it; a replacement (set, take) only drops the slot's reference, so
 * the handler is freed by whoever lets go of it last, never under a reader.
 * The handler's deleter (given by its creator) does the server's teardown.
 */
#ifndef CAMD_HANDLER_SLOT_H
#define CAMD_HANDLER_SLOT_H

#include <memory>
#include <mutex>
#include <utility>

template <class T>
class handler_slot {
public:
	/* A reference to the current handler, or empty. Any thread. */
	std::shared_ptr<T> get() const
	{
		std::lock_guard guard(lock_);
		return handler_;
	}
	/* Puts a new handler in place; the old one goes when its last user does. */
	void set(std::shared_ptr<T> handler)
	{
		std::shared_ptr<T> old;
		{
			std::lock_guard guard(lock_);
			old = std::exchange(handler_, std::move(handler));
		}
	}
	/* Empties the slot and hands its reference to the caller. */
	std::shared_ptr<T> take()
	{
		std::lock_guard guard(lock_);
		return std::exchange(handler_, nullptr);
	}
	bool exists() const { return get() != nullptr; }

private:
	mutable std::mutex lock_;
	std::shared_ptr<T> handler_;
};

#endif
