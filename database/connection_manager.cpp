/*
 * Keeps connection definitions under their ASCII-uppercased names and turns a lookup into a
 * TConnection around a link from the shared pool. The definition is copied under m_lock, and the
 * lock is released before Acquire, so a slow connect or a pool wait never blocks other lookups.
 * ConnectDirect bypasses both the definitions and the pool.
 */
#include "database/connection_manager.h"

#include "database/connection_pool.h"

namespace lm {

TConnectionManager::TConnectionManager() : m_pool(std::make_shared<TConnectionPool>()) {}

TConnectionManager::~TConnectionManager() = default;

std::string TConnectionManager::Key(std::string_view name) {
    std::string key(name);
    for (char& c : key) {
        // Only ASCII a to z are raised, so "pserver" and "PServer" both become "PSERVER".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

void TConnectionManager::AddDefinition(std::string_view name, const TConnectParams& params) {
    std::lock_guard guard(m_lock);
    m_definitions[Key(name)] = params;
}

bool TConnectionManager::HasDefinition(std::string_view name) const {
    std::lock_guard guard(m_lock);
    return m_definitions.count(Key(name)) != 0;
}

std::unique_ptr<TConnection> TConnectionManager::GetConnection(std::string_view definitionName,
                                                               std::string* error) {
    TConnectParams params;
    {
        std::lock_guard guard(m_lock);
        auto it = m_definitions.find(Key(definitionName));
        if (it == m_definitions.end()) {
            if (error != nullptr) *error = "Unknown connection definition";
            return nullptr;
        }
        params = it->second;
    }
    std::unique_ptr<TPgLink> link = m_pool->Acquire(params, error);
    if (!link) return nullptr;
    // The connection holds a shared_ptr to the pool, so it can hand the link back even after the
    // manager is gone.
    return std::make_unique<TConnection>(m_pool, std::move(params), std::move(link));
}

std::unique_ptr<TConnection> TConnectionManager::ConnectDirect(const TConnectParams& params,
                                                               std::string* error) {
    std::unique_ptr<TPgLink> link = TPgLink::Open(params, error);
    if (!link) return nullptr;
    // A null pool makes the connection close the link itself when it is freed.
    return std::make_unique<TConnection>(nullptr, params, std::move(link));
}

void TConnectionManager::ClearPool() {
    m_pool->Clear();
}

void TConnectionManager::SetPoolLimits(std::size_t maxLinks, std::chrono::milliseconds wait) {
    m_pool->SetLimits(maxLinks, wait);
}

}  // namespace lm
