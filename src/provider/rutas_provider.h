#pragma once
// Routes and launcher hooks of the provider services.
namespace tarvana::provider {

// Registers the update routes (desktop only) and sets the hooks the frame and the launcher call.
void registrar_rutas();

// One round of the periodic check: a fresh update query, then the published rules. Never throws;
// failures and the rules' answer go to the log.
void consultar_novedades();

}  // namespace tarvana::provider
