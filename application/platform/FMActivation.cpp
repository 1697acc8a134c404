/*
 * Holds the activation policy in one atomic value, so that other threads can read it without a
 * lock.
 */
#include "FMActivation.h"

#include <QGuiApplication>

#include <atomic>

namespace {
std::atomic<FMActivationPolicy> s_policy{FMActivationPolicy::Regular};
}

void FMSetActivationPolicy(FMActivationPolicy policy) {
    s_policy.store(policy);
    if (policy == FMActivationPolicy::Accessory)
        QGuiApplication::setQuitOnLastWindowClosed(false);
}

FMActivationPolicy FMCurrentActivationPolicy() { return s_policy.load(); }
