// Expansion unit firmware, enclosure list and SES/SMP transport live here.
